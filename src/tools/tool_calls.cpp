// "tools/call": find the tool's row, post the arguments to its endpoint and shape the reply into
// the MCP result the client expects.
#include "tools/tool_calls.h"

#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "backend/backend_request.h"
#include "json/writer.h"
#include "tools/catalogue.h"
#include "tools/tool_backend.h"

namespace tessor::tools {
namespace {

json::Value single_content_result(json::Object item) {
  json::Array content;
  content.emplace_back(std::move(item));
  json::Object result;
  result.insert("content", std::move(content));
  return result;
}

// The most text one result may put into a response line. The reply's body is bounded, but its
// pretty text is not: each level of nesting indents every line below it by two more spaces, so a
// 2 KB gzip reply of zeros nested 126 deep would make a response line of 256 MB. This is far above
// any ordinary reply (a 10 MiB body pretty-printed at everyday depths) and far below what a
// desktop can hold.
constexpr std::size_t result_text_limit = 128 * 1024 * 1024;

Result<json::Value> text_result(json::Value data) {
  // Measured before anything is built, so a reply that cannot be passed on costs no memory.
  std::size_t text_size = data.is_string() ? json::string_literal_size(data.as_string()) - 2
                                           : json::pretty_text_literal_size(data);
  if (text_size > result_text_limit) {
    return fail("Tessor response is too large to pass on: " + std::to_string(text_size) +
                " bytes of result text > " + std::to_string(result_text_limit));
  }
  // A string reaches the assistant as it is; anything else as readable, indented JSON.
  std::string text = data.is_string() ? std::move(data.as_string()) : json::to_pretty_text(data);
  json::Object item;
  item.insert("text", std::move(text));
  item.insert("type", "text");
  return single_content_result(std::move(item));
}

json::Value image_result(json::Value data) {
  // The data is the application's base64 PNG; it is passed on as it came, never inspected.
  json::Object item;
  item.insert("data", std::move(data));
  item.insert("mimeType", "image/png");
  item.insert("type", "image");
  return single_content_result(std::move(item));
}

ToolBackend backend_at(std::uint16_t port) {
  return [port](std::string_view path, json::Value body) {
    return backend::call_backend(port, path, std::move(body));
  };
}

}  // namespace

Result<json::Value> call_tool(json::Value params, const ToolBackend& backend) {
  const json::Value* name_value = json::get_member(params, "name");
  std::string_view name;
  if (name_value != nullptr && name_value->is_string()) name = name_value->as_string();

  const ToolDefinition* tool = find_tool(name);
  if (tool == nullptr) return fail("Unknown tool: " + std::string(name));

  // The arguments are taken out of params rather than copied: a file upload can be 100 MB.
  json::Value body = json::Object();
  if (tool->sends_arguments && params.is_object()) {
    json::Value* arguments = params.as_object().find("arguments");
    if (arguments != nullptr) body = std::move(*arguments);
  }

  Result<json::Value> reply = backend(tool->endpoint_path, std::move(body));
  if (!reply) return std::move(reply).failure();
  if (tool->result_kind == ResultKind::image) return image_result(std::move(reply).value());
  return text_result(std::move(reply).value());
}

Result<json::Value> call_tool(json::Value params, std::uint16_t port) {
  return call_tool(std::move(params), backend_at(port));
}

namespace {

// Running out of memory in one call (a huge reply, a huge upload) fails that call only: what the
// call built is released on the way out, so its answer can still be written.
Result<json::Value> call_tool_within_memory(json::Value params, const ToolBackend& backend) {
  try {
    return call_tool(std::move(params), backend);
  } catch (const std::bad_alloc&) {
    return fail(std::string(json::out_of_memory_message));
  }
}

}  // namespace

json::ResponseRecord tools_call_response(json::Value id, json::Value params,
                                         const ToolBackend& backend) {
  Result<json::Value> outcome = call_tool_within_memory(std::move(params), backend);
  if (!outcome) {
    return json::error_response(std::move(id), json::tool_failure_code, std::move(outcome).error());
  }
  return json::result_response(std::move(id), std::move(outcome).value());
}

json::ResponseRecord tools_call_response(json::Value id, json::Value params, std::uint16_t port) {
  return tools_call_response(std::move(id), std::move(params), backend_at(port));
}

}  // namespace tessor::tools
