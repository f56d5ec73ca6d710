// JSON-RPC 2.0 records: the decoded request line and the response record, with its fixed
// member order (jsonrpc, id, result | error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"
#include "json/writer.h"

namespace tessor::json {

struct JsonRpcRequest {
  Document document;    // holds id and params
  std::string jsonrpc;  // never examined
  Value id;             // null when absent
  std::string method;
  Value params;  // null when absent
};

// Decodes one input line: an object or a four-element array [jsonrpc, id, method, params].
Result<JsonRpcRequest> parse_request(std::string_view text);

// The same into a request that the caller holds; false with the reader's error text in `error`
// when the line does not decode. Should reading run out of memory (std::bad_alloc), an id that
// was read before that is still in `request`, so the answer can carry it.
bool parse_request_into(std::string_view text, JsonRpcRequest& request, std::string& error);

struct ErrorRecord {
  std::int32_t code = 0;
  std::string message;
};

inline constexpr std::int32_t parse_error_code = -32700;
inline constexpr std::int32_t method_not_found_code = -32601;
inline constexpr std::int32_t tool_failure_code = -32000;
// A request that can be read but not answered: its id is too long for any answer line.
inline constexpr std::int32_t invalid_request_code = -32600;

// Sent with tool_failure_code when a request could not be answered for want of memory.
inline constexpr std::string_view out_of_memory_message =
    "Not enough memory to answer this request";

// A tool's text result in a response: the data's text in a string literal (the string itself,
// or the data's pretty text), then `tail` to the end of the response.
struct TextResult {
  Document data;  // its root is what the text shows
  std::string tail;
  FloatTexts floats = {};  // what measuring the text kept of it, if it was measured
};

// One response line in compact form, without the line feed the message loop adds:
// {"jsonrpc":"2.0","id":ID, then "result" or "error". Written whole as soon as it is made, but
// for a text result, which follows `text` and is escaped as it goes out: a large reply's text
// then never stands whole in memory.
struct ResponseRecord {
  std::string text;
  std::optional<TextResult> text_result;
};

ResponseRecord result_response(const Value& id, const Value& result);
// A result already in compact form (an answer that never changes, written once).
ResponseRecord result_response(const Value& id, std::string_view compact_result);
ResponseRecord error_response(const Value& id, std::int32_t code, std::string_view message);
// The size of error_response(id, code, message)'s compact text, worked out without writing it.
std::size_t error_response_size(const Value& id, std::int32_t code, std::string_view message);
// error_response with `message` cut at a character boundary (of valid UTF-8) where the whole
// would make a line, its line feed included, longer than `line_limit`: as much of the message as
// fits. An id too long for any line within the limit is the client's choice: the message is then
// left whole, since no answer with that id fits.
ResponseRecord error_response_within(const Value& id, std::int32_t code, std::string_view message,
                                     std::size_t line_limit);
// The longest start of valid UTF-8 `text`, ending at a character boundary, that takes at most
// `budget` bytes once escaped inside a JSON string literal (without its quotation marks).
std::string_view literal_prefix_within(std::string_view text, std::size_t budget);

std::string to_compact_text(const ResponseRecord& response);
std::string to_compact_text(ResponseRecord&& response);
// Appends the response to `out`; with `drain`, handed over in chunks as it is written.
void append_response_text(std::string& out, const ResponseRecord& response,
                          const TextDrain* drain = nullptr);

// A result response written by the caller into one buffer that grows once: the head
// ({"jsonrpc":"2.0","id":ID,"result":) with room for `result_size` more bytes, the line's end
// included; the caller appends the result's compact text and hands the buffer back.
std::string result_response_head(const Value& id, std::size_t result_size);
ResponseRecord written_result_response(std::string head_and_result);

}  // namespace tessor::json
