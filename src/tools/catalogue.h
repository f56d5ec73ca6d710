// The fixed catalogue of tools: one table row per tool holding its announced schema and its
// route to the local application, so each tool name is written once in the program.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

#include "json/rpc.h"

namespace tessor::tools {

enum class ResultKind { text, image };

struct PropertyDefinition {
  std::string_view name;
  std::string_view type;              // "string", "number", "boolean" or "array"
  std::string_view description = {};  // empty: the schema has no description member
  std::string_view items_type = {};   // empty: no `items` member (only arrays have one)
};

// A short list held in place, so a tool's properties and required names sit inside its own
// table row instead of in arrays declared apart from it. Built only at compile time, so a row
// with more entries than fit does not compile.
template <class T, std::size_t capacity>
class InlineList {
 public:
  constexpr InlineList() = default;
  consteval InlineList(std::initializer_list<T> items) : size_(items.size()) {
    if (items.size() > capacity) throw "InlineList: more entries than its capacity";
    std::size_t i = 0;
    for (const T& item : items) items_[i++] = item;
  }

  constexpr const T* begin() const { return items_.data(); }
  constexpr const T* end() const { return items_.data() + size_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const T& operator[](std::size_t i) const { return items_[i]; }
  constexpr operator std::span<const T>() const { return {items_.data(), size_}; }

 private:
  std::array<T, capacity> items_{};
  std::size_t size_ = 0;
};

struct ToolDefinition {
  std::string_view name;
  std::string_view description;
  InlineList<PropertyDefinition, 5> properties;
  InlineList<std::string_view, 3> required;  // empty: no `required` member
  std::string_view endpoint_path;
  ResultKind result_kind;
  bool sends_arguments;  // false: the body is always an empty object
};

// All tools in catalogue order.
std::span<const ToolDefinition> tool_definitions();

// Byte-for-byte lookup by name; nullptr when the catalogue has no such tool.
const ToolDefinition* find_tool(std::string_view name);

// The tool entry as announced, {"description","inputSchema","name"}, built in `document`.
json::Value tool_entry(json::Document& document, const ToolDefinition& tool);

// The "tools/list" result: {"tools":[entry, ...]} in catalogue order.
json::Document tools_list_result();

// The complete "tools/list" response; the result's text is written once and reused.
json::ResponseRecord tools_list_response(const json::Value& id);

}  // namespace tessor::tools
