// parse_value on arbitrary bytes: a value that was read survives writing and reading again in
// both forms, numbers read as a full conversion reads them, the pretty text written inside a
// string literal is the escaped pretty text and as long as measured beforehand, and every error
// names a syntax fault at a line and column inside the input.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_checks.h"

namespace {

std::string_view trim_json_white_space(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A lone number is read exactly as std::from_chars reads it: the reader's shortcuts for short
// mantissas must give the same bits.
void check_lone_number(std::string_view text, const tessor::json::Value& value) {
  using tessor::fuzz::require;
  using Kind = tessor::json::Value::Kind;
  std::string_view number = trim_json_white_space(text);
  const char* first = number.data();
  const char* last = first + number.size();
  if (value.kind() == Kind::unsigned_integer) {
    std::uint64_t expected = 0;
    auto [end, error] = std::from_chars(first, last, expected);
    require(error == std::errc() && end == last && expected == value.as_unsigned(),
            "unsigned integer read exactly", number);
  } else if (value.kind() == Kind::signed_integer) {
    std::int64_t expected = 0;
    auto [end, error] = std::from_chars(first, last, expected);
    require(error == std::errc() && end == last && expected == value.as_signed() && expected < 0,
            "signed integer read exactly", number);
  } else if (value.kind() == Kind::floating) {
    double expected = 0;
    auto [end, error] = std::from_chars(first, last, expected);
    if (error == std::errc::result_out_of_range) {
      // Too small for a double: zero with the number's sign.
      require(value.as_floating() == 0 && std::signbit(value.as_floating()) == (*first == '-'),
              "an underflowing number reads as a signed zero", number);
      return;
    }
    double got = value.as_floating();
    require(error == std::errc() && end == last && std::memcmp(&got, &expected, sizeof got) == 0,
            "float read to the correctly rounded double", number);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tessor::json::parse_value(text);
  if (!value) {
    std::string_view message = tessor::fuzz::require_error_position(text, value.error());
    tessor::fuzz::require(tessor::fuzz::is_syntax_message(message),
                          "parse_value reports a syntax message", value.error());
    return 0;
  }
  tessor::fuzz::require_round_trip(value.value(), text);
  check_lone_number(text, value.value());
  // A tool's result text is written straight inside its string literal, and bounded by a size
  // measured before it is written: both agree with the pretty text escaped as a string.
  std::string literal;
  tessor::json::append_string_literal(literal, tessor::json::to_pretty_text(value.value()));
  std::string in_place;
  tessor::json::append_pretty_text_literal(in_place, value.value());
  tessor::fuzz::require(in_place == std::string_view(literal).substr(1, literal.size() - 2),
                        "the pretty text written inside a literal is the escaped pretty text",
                        text);
  tessor::fuzz::require(tessor::json::pretty_text_literal_size(value.value()) == in_place.size(),
                        "the measured size of the escaped pretty text is its written size", text);
  tessor::fuzz::require(
      tessor::json::pretty_text_literal_size_bound(value.value()) >= in_place.size(),
      "the bound on the escaped pretty text holds it", text);
  return 0;
}
