// Building and writing JSON-RPC response records.
#include "json/rpc.h"

#include <charconv>

#include "json/writer.h"

namespace tessor::json {

ResponseRecord result_response(Value id, Value result) {
  return ResponseRecord{std::move(id), std::move(result), std::nullopt, nullptr, {}};
}

ResponseRecord result_response(Value id, std::shared_ptr<const std::string> compact_result) {
  return ResponseRecord{std::move(id), std::nullopt, std::nullopt, std::move(compact_result), {}};
}

ResponseRecord error_response(Value id, std::int32_t code, std::string message) {
  return ResponseRecord{
      std::move(id), std::nullopt, ErrorRecord{code, std::move(message)}, nullptr, {}};
}

std::string result_response_head(const Value& id, std::size_t result_size) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  append_compact_text(out, id);
  out.append(R"(,"result":)");
  // The result, the closing brace and the line feed the message loop adds.
  out.reserve(out.size() + result_size + 2);
  return out;
}

ResponseRecord written_result_response(std::string head_and_result) {
  head_and_result.push_back('}');
  ResponseRecord response;
  response.written = std::move(head_and_result);
  return response;
}

std::string to_compact_text(ResponseRecord&& response) {
  if (!response.written.empty()) return std::move(response.written);
  return to_compact_text(static_cast<const ResponseRecord&>(response));
}

std::string to_compact_text(const ResponseRecord& response) {
  if (!response.written.empty()) return response.written;
  std::string out;
  out.reserve(128 + (response.result_text ? response.result_text->size() : 0));
  // The record's fields go out in declaration order, not in the sorted order of objects.
  out.append(R"({"jsonrpc":"2.0","id":)");
  append_compact_text(out, response.id);
  if (response.result) {
    out.append(R"(,"result":)");
    append_compact_text(out, *response.result);
  }
  if (response.result_text) {
    out.append(R"(,"result":)");
    out.append(*response.result_text);
  }
  if (response.error) {
    out.append(R"(,"error":{"code":)");
    char digits[16];
    auto written = std::to_chars(digits, digits + sizeof digits, response.error->code);
    out.append(digits, written.ptr);
    out.append(R"(,"message":)");
    append_string_literal(out, response.error->message);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace tessor::json
