// The properties of parse_value on one text, shared by the targets that read values: a value
// that was read survives writing and reading again in both forms, numbers read as a full
// conversion reads them, the pretty text written inside a string literal is the escaped pretty
// text and as long as measured beforehand, a text result's literal is the string itself or the
// escaped pretty text, the measured sizes of that literal and of the compact text are their
// written sizes (and the bounds hold them), and every error names a syntax fault at a line and
// column inside the input. Reading the text in place gives the same value or the same error, and
// a deep copy of the document equals it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_checks.h"

namespace tessor::fuzz {

namespace value_checks {

inline std::string_view trim_json_white_space(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A lone number is read exactly as std::from_chars reads it: the reader's shortcuts for short
// mantissas must give the same bits.
inline void check_lone_number(std::string_view text, const tessor::json::Value& value) {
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

}  // namespace value_checks

inline void check_value_text(std::string_view text) {
  auto document = tessor::json::parse_value(text);
  auto in_place_document = tessor::json::parse_value_in_place(std::string(text));
  if (!document) {
    std::string_view message = require_error_position(text, document.error());
    require(is_syntax_message(message), "parse_value reports a syntax message", document.error());
    require(!in_place_document && in_place_document.error() == document.error(),
            "reading in place fails with the same text",
            in_place_document ? "read a value" : in_place_document.error());
    return;
  }
  const tessor::json::Value& value = document.value().root();
  require(in_place_document && in_place_document.value().root() == value,
          "reading in place gives the same value",
          in_place_document ? "a different value" : in_place_document.error());
  {
    // The copy stands alone: it still reads right once the original is gone.
    tessor::json::Document copy = in_place_document.value().copy();
    in_place_document.value() = tessor::json::Document();
    require(copy.root() == value, "a deep copy equals the original", text);
  }
  require_round_trip(value, text);
  value_checks::check_lone_number(text, value);
  // A tool's result text is written straight inside its string literal, and bounded by a size
  // measured before it is written: both agree with the pretty text escaped as a string.
  std::string literal;
  tessor::json::append_string_literal(literal, tessor::json::to_pretty_text(value));
  std::string in_place;
  tessor::json::append_pretty_text_literal(in_place, value);
  require(in_place == std::string_view(literal).substr(1, literal.size() - 2),
          "the pretty text written inside a literal is the escaped pretty text", text);
  require(tessor::json::pretty_text_literal_size(value) == in_place.size(),
          "the measured size of the escaped pretty text is its written size", text);
  require(tessor::json::pretty_text_literal_size_bound(value) >= in_place.size(),
          "the bound on the escaped pretty text holds it", text);
  // A text result's literal is the string itself, or the pretty text, written as a literal.
  std::string text_literal;
  tessor::json::append_text_literal(text_literal, value);
  if (value.is_string()) {
    literal.clear();
    tessor::json::append_string_literal(literal, value.as_string());
  }
  require(text_literal == literal, "a text result's literal is the string or the pretty text",
          text);
  require(tessor::json::text_literal_size(value) == text_literal.size(),
          "the measured size of a text result's literal is its written size", text);
  require(tessor::json::text_literal_size_bound(value) >= text_literal.size(),
          "the bound on a text result's literal holds it", text);
  const std::size_t compact_size = tessor::json::to_compact_text(value).size();
  require(tessor::json::compact_text_size(value) == compact_size,
          "the measured size of the compact text is its written size", text);
  require(tessor::json::compact_text_size_bound(value) >= compact_size,
          "the bound on the compact text holds it", text);
}

}  // namespace tessor::fuzz
