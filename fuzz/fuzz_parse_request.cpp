// parse_request on arbitrary bytes: every error is positioned inside the input and is one of the
// reader's messages; a decoded request's id and params write and read back equal (after the
// request has been moved out of its first place), and its string members survive being written
// as JSON strings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_checks.h"
#include "json/rpc.h"

namespace {

bool is_request_message(std::string_view message) {
  if (tessor::fuzz::is_syntax_message(message)) return true;
  if (message.starts_with("invalid type: ")) {
    return message.ends_with(", expected struct JsonRpcRequest") ||
           message.ends_with(", expected a string");
  }
  if (message.starts_with("invalid length ")) {
    return message == "invalid length 0, expected struct JsonRpcRequest with 4 elements" ||
           message == "invalid length 1, expected struct JsonRpcRequest with 4 elements" ||
           message == "invalid length 2, expected struct JsonRpcRequest with 4 elements";
  }
  static constexpr std::string_view fields[] = {"jsonrpc", "id", "method", "params"};
  for (std::string_view field : fields) {
    if (message == "duplicate field `" + std::string(field) + "`") return true;
  }
  return message == "missing field `jsonrpc`" || message == "missing field `method`";
}

void require_string_round_trip(const std::string& text, std::string_view what) {
  std::string literal;
  tessor::json::append_string_literal(literal, text);
  auto again = tessor::json::parse_value(literal);
  tessor::fuzz::require(
      again.ok() && again.value().root().is_string() && again.value().root().as_string() == text,
      what, literal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = tessor::json::parse_request(text);
  if (!request) {
    std::string_view message = tessor::fuzz::require_error_position(text, request.error());
    tessor::fuzz::require(is_request_message(message), "parse_request reports a known message",
                          request.error());
    return 0;
  }
  // The request owns what its id and params view: they outlive the place it was read into.
  tessor::json::JsonRpcRequest decoded = std::move(request).value();
  request = tessor::fail("moved out");
  tessor::fuzz::require_round_trip(decoded.id, "id");
  tessor::fuzz::require_round_trip(decoded.params, "params");
  require_string_round_trip(decoded.jsonrpc, "jsonrpc reads back from its literal");
  require_string_round_trip(decoded.method, "method reads back from its literal");
  return 0;
}
