// The fixed catalogue of tools: one table row per tool holding its announced schema and its
// route to the local application, so each tool name is written once in the program.
#pragma once

#include <span>
#include <string_view>

#include "json/rpc.h"

namespace tessor::tools {

enum class ResultKind { text, image };

struct PropertyDefinition {
  std::string_view name;
  std::string_view type;         // "string", "number", "boolean" or "array"
  std::string_view description;  // empty: the schema has no description member
};

struct ToolDefinition {
  std::string_view name;
  std::string_view description;
  std::span<const PropertyDefinition> properties;
  std::span<const std::string_view> required;  // empty: no `required` member
  std::string_view endpoint_path;
  ResultKind result_kind;
  bool sends_arguments;  // false: the body is always an empty object
};

// All tools in catalogue order.
std::span<const ToolDefinition> tool_definitions();

// Byte-for-byte lookup by name; nullptr when the catalogue has no such tool.
const ToolDefinition* find_tool(std::string_view name);

// The tool entry as announced: {"description","inputSchema","name"}.
json::Value tool_entry(const ToolDefinition& tool);

// The complete "tools/list" response, built fresh for each request.
json::ResponseRecord tools_list_response(json::Value id);

}  // namespace tessor::tools
