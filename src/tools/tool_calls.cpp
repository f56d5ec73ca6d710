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

// Texts of the result that never change, viewed where they stand.
json::Value fixed_text(std::string_view text) {
  return json::Value::viewing_string(text);
}

// {"content":[item]}, built in the document that holds the item.
json::Value single_content_result(json::Document& document, json::Value item) {
  return document.object({{"content", document.array({item})}});
}

// The most text one result may put into a response line. The reply's body is bounded, but its
// pretty text is not: each level of nesting indents every line below it by two more spaces, so a
// 2 KB gzip reply of zeros nested 126 deep would make a response line of 256 MB. This is far above
// any ordinary reply (a 10 MiB body pretty-printed at everyday depths) and far below what a
// desktop can hold.
constexpr std::size_t result_text_limit = 128 * 1024 * 1024;

// What the application answered for a tool, before it is shaped into a result.
struct ToolReply {
  ResultKind kind;
  json::Document data;  // its root is the reply's data
};

// A string reaches the assistant as it is; anything else as readable, indented JSON. Its size is
// measured before anything is written, so a reply that cannot be passed on costs nothing more.
Result<ToolReply> checked_text_reply(json::Document data) {
  const json::Value& root = data.root();
  // A bound within the limit spares the exact measure, which escapes every string and writes
  // every float once more.
  if (json::pretty_text_literal_size_bound(root) <= result_text_limit) {
    return ToolReply{ResultKind::text, std::move(data)};
  }
  std::size_t text_size = root.is_string() ? json::string_literal_size(root.as_string()) - 2
                                           : json::pretty_text_literal_size(root);
  if (text_size > result_text_limit) {
    return fail("Tessor response is too large to pass on: " + std::to_string(text_size) +
                " bytes of result text > " + std::to_string(result_text_limit));
  }
  return ToolReply{ResultKind::text, std::move(data)};
}

// The result is built in the reply's own document, so a string reply is viewed, not copied, and
// the pretty text is kept where it was written.
json::Document text_result(json::Document data) {
  json::Document result = std::move(data);
  json::Value text =
      result.root().is_string()
          ? result.root()
          : json::Value::viewing_string(result.keep(json::to_pretty_text(result.root())));
  json::Value item = result.object({{"text", text}, {"type", fixed_text("text")}});
  result.set_root(single_content_result(result, item));
  return result;
}

// The text result around the reply's data, whose text is escaped as the response goes out:
// {"content":[{"text":"...","type":"text"}]}, the same bytes as text_result's.
json::ResponseRecord text_result_response(const json::Value& id, ToolReply reply) {
  std::string head = json::result_response_head(id, 0);
  head.append(R"({"content":[{"text":)");
  return json::ResponseRecord{std::move(head),
                              json::TextResult{std::move(reply.data), R"(,"type":"text"}]}})"}};
}

json::Document image_result(json::Document data) {
  // The data is the application's base64 PNG; it is passed on as it came, never inspected.
  json::Document result = std::move(data);
  json::Value item = result.object({{"data", result.root()},
                                    {"mimeType", fixed_text("image/png")},
                                    {"type", fixed_text("image")}});
  result.set_root(single_content_result(result, item));
  return result;
}

ToolBackend backend_at(backend::BackendPort& port, backend::http::Watch* watch) {
  return [&port, watch](std::string_view path, const json::Value& body) {
    return port.reach(
        [&](std::uint16_t at) { return backend::call_backend(at, path, body, watch); });
  };
}

Result<ToolReply> call_tool_reply(const json::Value& params, const ToolBackend& backend) {
  const json::Value* name_value = json::get_member(params, "name");
  std::string_view name;
  if (name_value != nullptr && name_value->is_string()) name = name_value->as_string();

  const ToolDefinition* tool = find_tool(name);
  if (tool == nullptr) return fail("Unknown tool: " + std::string(name));

  // The arguments are posted from where they stand in the request: a file upload can be 100 MB.
  json::Value body = json::Value::viewing_members({});
  if (tool->sends_arguments) {
    if (const json::Value* arguments = json::get_member(params, "arguments")) body = *arguments;
  }

  Result<json::Document> reply = backend(tool->endpoint_path, body);
  if (!reply) return std::move(reply).failure();
  if (tool->result_kind == ResultKind::image) {
    return ToolReply{ResultKind::image, std::move(reply).value()};
  }
  return checked_text_reply(std::move(reply).value());
}

}  // namespace

Result<json::Document> call_tool(const json::Value& params, const ToolBackend& backend) {
  Result<ToolReply> reply = call_tool_reply(params, backend);
  if (!reply) return std::move(reply).failure();
  if (reply.value().kind == ResultKind::image) return image_result(std::move(reply.value().data));
  return text_result(std::move(reply.value().data));
}

Result<json::Document> call_tool(const json::Value& params, backend::BackendPort& port) {
  return call_tool(params, backend_at(port, nullptr));
}

std::optional<json::ResponseRecord> tools_call_response(const json::Value& id,
                                                        const json::Value& params,
                                                        const ToolBackend& backend) {
  // Running out of memory in one call (a huge reply, a huge upload) fails that call only: what
  // the call built is released on the way out, so its answer can still be written.
  try {
    Result<ToolReply> reply = call_tool_reply(params, backend);
    // The client cancelled the call while it ran: it expects no answer.
    if (!reply && reply.failure_kind() == FailureKind::abandoned) return std::nullopt;
    if (!reply) return json::error_response(id, json::tool_failure_code, reply.error());
    if (reply.value().kind == ResultKind::image) {
      json::Document result = image_result(std::move(reply.value().data));
      return json::result_response(id, result.root());
    }
    return text_result_response(id, std::move(reply.value()));
  } catch (const std::bad_alloc&) {
    return json::error_response(id, json::tool_failure_code, json::out_of_memory_message);
  }
}

std::optional<json::ResponseRecord> tools_call_response(const json::Value& id,
                                                        const json::Value& params,
                                                        backend::BackendPort& port,
                                                        backend::http::Watch* watch) {
  return tools_call_response(id, params, backend_at(port, watch));
}

}  // namespace tessor::tools
