// Writing JSON-RPC response lines.
#include "json/rpc.h"

#include <algorithm>
#include <charconv>

#include "json/writer.h"

namespace tessor::json {

std::string result_response_head(const Value& id, std::size_t result_size) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  append_compact_text(out, id);
  // The id is already in `out` here, so the reservation below counts its real length and
  // `result_size` only has to cover the result.
  out.append(R"(,"result":)");
  // The result, the closing brace and the line feed the message loop adds.
  out.reserve(out.size() + result_size + 2);
  return out;
}

// An empty `text_result` marks the record as complete in `text`, so append_response_text stops
// after it. The brace fits the reserved room as long as the result kept to the size given to
// result_response_head.
ResponseRecord written_result_response(std::string head_and_result) {
  head_and_result.push_back('}');
  return ResponseRecord{std::move(head_and_result), std::nullopt};
}

ResponseRecord result_response(const Value& id, const Value& result) {
  // The result is not measured first: 0 reserves only the line's end, and the buffer grows as the
  // value is written.
  std::string out = result_response_head(id, 0);
  append_compact_text(out, result);
  return written_result_response(std::move(out));
}

ResponseRecord result_response(const Value& id, std::string_view compact_result) {
  std::string out = result_response_head(id, compact_result.size());
  out.append(compact_result);
  return written_result_response(std::move(out));
}

namespace {

// The parts of an error record around its id and its message, in this fixed order, not in the
// sorted order of objects.
constexpr std::string_view error_start = R"({"jsonrpc":"2.0","id":)";
// error_response writes these parts and error_response_size adds up their lengths, so a part added
// to one function must be added to the other.
constexpr std::string_view error_code_start = R"(,"error":{"code":)";
constexpr std::string_view error_message_start = R"(,"message":)";
constexpr std::string_view error_end = "}}";

}  // namespace

ResponseRecord error_response(const Value& id, std::int32_t code, std::string_view message) {
  std::string out(error_start);
  append_compact_text(out, id);
  out.append(error_code_start);
  // The longest code, -2147483648, takes 11 characters, so the conversion cannot run out of room
  // and its error code is not checked.
  char digits[16];
  auto written = std::to_chars(digits, digits + sizeof digits, code);
  out.append(digits, written.ptr);
  out.append(error_message_start);
  append_string_literal(out, message);
  out.append(error_end);
  return ResponseRecord{std::move(out), std::nullopt};
}

std::size_t error_response_size(const Value& id, std::int32_t code, std::string_view message) {
  char digits[16];
  auto written = std::to_chars(digits, digits + sizeof digits, code);
  // For id 7, code -32700 and message hi: 22 + 1 + 17 + 6 + 11 + 4 + 2 = 63 bytes, the 4 being hi
  // with its quotation marks.
  return error_start.size() + compact_text_size(id) + error_code_start.size() +
         static_cast<std::size_t>(written.ptr - digits) + error_message_start.size() +
         string_literal_size(message) + error_end.size();
}

std::string_view literal_prefix_within(std::string_view text, std::size_t budget) {
  // Whole blocks while they fit, measured once each; then character by character in the block
  // that does not, so a long text costs one pass.
  constexpr std::size_t block = 4096;
  const auto is_continuation = [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
  };
  const auto escaped_size = [](std::string_view piece) { return string_literal_size(piece) - 2; };
  std::size_t kept = 0;
  std::size_t used = 0;
  while (kept < text.size()) {
    // The end moves forward past continuation bytes, so no character is split between two blocks.
    std::size_t end = std::min(text.size(), kept + block);
    while (end < text.size() && is_continuation(text[end])) ++end;
    const std::size_t size = escaped_size(text.substr(kept, end - kept));
    if (used + size > budget) break;
    used += size;
    kept = end;
  }
  // Starts at the block that did not fit, or is skipped when everything did. With budget 5, ab"cd
  // yields ab"c: the escaped quotation mark counts 2, and d would make 6.
  while (kept < text.size()) {
    std::size_t end = kept + 1;
    while (end < text.size() && is_continuation(text[end])) ++end;
    const std::size_t size = escaped_size(text.substr(kept, end - kept));
    if (used + size > budget) break;
    used += size;
    kept = end;
  }
  return text.substr(0, kept);
}

ResponseRecord error_response_within(const Value& id, std::int32_t code, std::string_view message,
                                     std::size_t line_limit) {
  // The line feed the writer adds.
  const std::size_t line_size = error_response_size(id, code, message) + 1;
  if (line_size <= line_limit) return error_response(id, code, message);
  // The line with an empty message: its quotation marks and line feed stay counted.
  const std::size_t frame = line_size - (string_literal_size(message) - 2);
  // Also keeps the unsigned subtraction below from wrapping; when both are equal the budget is 0
  // and the message becomes empty.
  if (frame > line_limit) return error_response(id, code, message);
  return error_response(id, code, literal_prefix_within(message, line_limit - frame));
}

void append_response_text(std::string& out, const ResponseRecord& response,
                          const TextDrain* drain) {
  out.append(response.text);
  if (!response.text_result) return;
  append_text_literal(out, response.text_result->data.root(), drain, &response.text_result->floats);
  // Appended without a call to `drain`, so the tail is still in `out` on return.
  out.append(response.text_result->tail);
}

std::string to_compact_text(const ResponseRecord& response) {
  std::string out;
  append_response_text(out, response);
  return out;
}

std::string to_compact_text(ResponseRecord&& response) {
  // Without a text result the finished line is moved out, not copied.
  if (!response.text_result) return std::move(response.text);
  return to_compact_text(static_cast<const ResponseRecord&>(response));
}

}  // namespace tessor::json
