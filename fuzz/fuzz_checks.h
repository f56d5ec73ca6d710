// Checks shared by the fuzz targets. A broken property prints what broke and aborts, which
// libFuzzer records as a crash together with the input that caused it.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace tessor::fuzz {

[[noreturn]] inline void property_failed(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "property failed: %.*s\n  %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) property_failed(what, detail);
}

// The reader's messages for malformed JSON text (what parse_value can report).
inline bool is_syntax_message(std::string_view message) {
  static constexpr std::string_view messages[] = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "invalid escape",
      "invalid number",
      "number out of range",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "key must be a string",
      "lone leading surrogate in hex escape",
      "trailing comma",
      "trailing characters",
      "unexpected end of hex escape",
      "recursion limit exceeded",
  };
  return std::find(std::begin(messages), std::end(messages), message) != std::end(messages);
}

// Splits "<message> at line L column C" and checks that L and C lie inside `text`: L is at most
// 1 + the number of line feeds, C at most the length of line L. Returns the message.
inline std::string_view require_error_position(std::string_view text, std::string_view error) {
  constexpr std::string_view line_marker = " at line ";
  constexpr std::string_view column_marker = " column ";
  std::size_t at = error.rfind(line_marker);
  require(at != std::string_view::npos && at > 0, "error text ends in a position", error);
  std::string_view position = error.substr(at + line_marker.size());

  std::size_t line = 0;
  std::size_t column = 0;
  auto [line_end, line_error] =
      std::from_chars(position.data(), position.data() + position.size(), line);
  require(line_error == std::errc(), "line number is decimal", error);
  std::string_view rest(line_end,
                        static_cast<std::size_t>(position.data() + position.size() - line_end));
  require(rest.starts_with(column_marker), "\" column \" follows the line", error);
  rest.remove_prefix(column_marker.size());
  auto [column_end, column_error] = std::from_chars(rest.data(), rest.data() + rest.size(), column);
  require(column_error == std::errc() && column_end == rest.data() + rest.size(),
          "column number is decimal and ends the text", error);

  std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  require(line >= 1 && line <= lines, "line lies inside the text", error);
  std::size_t start = 0;
  for (std::size_t i = 1; i < line; ++i) start = text.find('\n', start) + 1;
  std::size_t stop = text.find('\n', start);
  std::size_t length = (stop == std::string_view::npos ? text.size() : stop) - start;
  require(column <= length, "column lies inside its line", error);
  return error.substr(0, at);
}

// A value written compactly reads back equal and writes to the same bytes; its pretty text reads
// back equal too. `what` names the value in a failure.
inline void require_round_trip(const json::Value& value, std::string_view what) {
  std::string compact = json::to_compact_text(value);
  require(compact.find('\n') == std::string::npos, "compact text holds no line feed", what);
  auto again = json::parse_value(compact);
  require(again.ok(), "compact text reads back", again.ok() ? compact : again.error());
  require(again.value().root() == value, "compact text reads back equal", compact);
  require(json::to_compact_text(again.value().root()) == compact, "compact text is stable",
          compact);

  std::string pretty = json::to_pretty_text(value);
  require(pretty.find('\r') == std::string::npos && !pretty.ends_with('\n'),
          "pretty text has no carriage return and no final line feed", what);
  auto from_pretty = json::parse_value(pretty);
  require(from_pretty.ok(), "pretty text reads back",
          from_pretty.ok() ? pretty : from_pretty.error());
  require(from_pretty.value().root() == value, "pretty text reads back equal", pretty);
}

}  // namespace tessor::fuzz
