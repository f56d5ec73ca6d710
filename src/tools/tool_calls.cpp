// "tools/call": find the tool's row, post the arguments to its endpoint and shape the reply into
// the MCP result the client expects.
#include "tools/tool_calls.h"

#include <cstddef>
#include <new>
#include <string>
#include <utility>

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

// What the application answered for a tool, ready to be shaped: for text the reply's data, whose
// result is written around it as the response goes out; for an image the whole result, which
// views the data where it stands.
struct ToolReply {
  ResultKind kind;
  json::Document data;
  // The float texts an exact measure of a text result wrote, for its answer to take.
  json::FloatTexts floats = {};
};

// A text result's compact text is these around the data's text literal.
constexpr std::string_view text_result_start = R"({"content":[{"text":)";
constexpr std::string_view text_result_end = R"(,"type":"text"}]})";

// The size of the reply's result as compact text: exact, or a bound that costs a walk over the
// values and no more. The exact size of a text result keeps the float texts it wrote.
std::size_t result_text_size(ToolReply& reply, bool exact) {
  const json::Value& root = reply.data.root();
  if (reply.kind == ResultKind::image) {
    return exact ? json::compact_text_size(root) : json::compact_text_size_bound(root);
  }
  return text_result_start.size() +
         (exact ? json::text_literal_size(root, &reply.floats)
                : json::text_literal_size_bound(root)) +
         text_result_end.size();
}

// The size of a line as it is, or the refusal of a line longer than `line_limit`: every answer to
// a call, result or error, is held to the same bound.
Result<std::size_t> within_line_limit(std::size_t line_size, std::size_t line_limit) {
  if (line_size <= line_limit) return line_size;
  return fail("Tessor response is too large to pass on: " + std::to_string(line_size) +
              " bytes > " + std::to_string(line_limit));
}

// The size of the response line of the reply's result, `frame_size` bytes more than the result,
// or a bound on it, when that is within `line_limit`. It is known before anything is written, so
// a result that cannot be passed on costs nothing more. A bound within the limit spares the exact
// measure, which looks into the strings that were read with escapes and writes the floats whose
// size the reader could not tell (keeping their texts for the answer); only results near the
// limit need it. Pretty text can grow far past the reply it came from: each level of nesting
// indents every line below it by two more spaces, so a 2 KB gzip reply of zeros nested 126 deep
// would make a line of 256 MB.
Result<std::size_t> line_size_within(ToolReply& reply, std::size_t frame_size,
                                     std::size_t line_limit) {
  const std::size_t bound = frame_size + result_text_size(reply, false);
  if (bound <= line_limit) return bound;
  return within_line_limit(frame_size + result_text_size(reply, true), line_limit);
}

// The error answer to a call that failed with `text`: the application's own text can be as long
// as its reply (tens of megabytes once decoded), and is refused like a result when its line would
// be too long. An id long enough to put even the refusal past the limit leaves the error as it
// is: no answer with that id could be passed on, and the writer answers it without the id.
json::ResponseRecord failure_response(const json::Value& id, std::string_view text,
                                      std::size_t line_limit) {
  // The line feed the message loop adds.
  const std::size_t line_size = json::error_response_size(id, json::tool_failure_code, text) + 1;
  Result<std::size_t> size = within_line_limit(line_size, line_limit);
  if (!size &&
      json::error_response_size(id, json::tool_failure_code, size.error()) + 1 <= line_limit) {
    return json::error_response(id, json::tool_failure_code, size.error());
  }
  return json::error_response(id, json::tool_failure_code, text);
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
// the same bytes as text_result's. `head` is the response's head.
json::ResponseRecord text_result_response(std::string head, ToolReply reply) {
  head.append(text_result_start);
  return json::ResponseRecord{
      std::move(head), json::TextResult{std::move(reply.data), std::string(text_result_end) + "}",
                                        std::move(reply.floats)}};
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

ToolBackend backend_at(Application& application, platform::Watch* watch) {
  return [&application, watch](std::string_view path, const json::Value& body) {
    return application.exchange(path, body, watch);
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
    return ToolReply{ResultKind::image, image_result(std::move(reply).value())};
  }
  return ToolReply{ResultKind::text, std::move(reply).value()};
}

}  // namespace

Result<json::Document> call_tool(const json::Value& params, const ToolBackend& backend,
                                 std::size_t line_limit) {
  Result<ToolReply> reply = call_tool_reply(params, backend);
  if (!reply) return std::move(reply).failure();
  Result<std::size_t> size = line_size_within(reply.value(), 0, line_limit);
  if (!size) return std::move(size).failure();
  if (reply.value().kind == ResultKind::image) return std::move(reply.value().data);
  return text_result(std::move(reply.value().data));
}

Result<json::Document> call_tool(const json::Value& params, Application& application) {
  return call_tool(params, backend_at(application, nullptr));
}

std::optional<json::ResponseRecord> tools_call_response(const json::Value& id,
                                                        const json::Value& params,
                                                        const ToolBackend& backend,
                                                        std::size_t line_limit) {
  // Running out of memory in one call (a huge reply, a huge upload) fails that call only: what
  // the call built is released on the way out, so its answer can still be written.
  try {
    Result<ToolReply> reply = call_tool_reply(params, backend);
    // The client cancelled the call while it ran: it expects no answer.
    if (!reply && reply.failure_kind() == FailureKind::abandoned) return std::nullopt;
    if (!reply) return failure_response(id, reply.error(), line_limit);
    std::string head = json::result_response_head(id, 0);
    // The line goes on with the result, the record's closing brace and the line feed.
    Result<std::size_t> size = line_size_within(reply.value(), head.size() + 2, line_limit);
    if (!size) return failure_response(id, size.error(), line_limit);
    if (reply.value().kind == ResultKind::image) {
      // Written whole, into a buffer that grows once.
      head.reserve(size.value());
      json::append_compact_text(head, reply.value().data.root());
      return json::written_result_response(std::move(head));
    }
    return text_result_response(std::move(head), std::move(reply).value());
  } catch (const std::bad_alloc&) {
    return json::error_response(id, json::tool_failure_code, json::out_of_memory_message);
  }
}

std::optional<json::ResponseRecord> tools_call_response(const json::Value& id,
                                                        const json::Value& params,
                                                        Application& application,
                                                        platform::Watch* watch) {
  return tools_call_response(id, params, backend_at(application, watch));
}

}  // namespace tessor::tools
