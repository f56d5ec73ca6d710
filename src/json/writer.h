// The two JSON text forms: compact (every response line and request body) and pretty (tool
// result texts, two-space indent).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tessor::json {

std::string to_compact_text(const Value& value);
std::string to_pretty_text(const Value& value);

// Append forms, for callers that build a larger text in one buffer.
void append_compact_text(std::string& out, const Value& value);
void append_string_literal(std::string& out, std::string_view text);
// The float form: shortest round-trip digits, plain notation for decimal exponents -5..15
// ("100.0", "0.00001"), exponent notation otherwise ("1e+16", "1.25e-7").
void append_float(std::string& out, double d);

// to_pretty_text(value) as it stands inside a JSON string literal (escaped, without the
// quotation marks), written straight into `out` without building the pretty text apart.
void append_pretty_text_literal(std::string& out, const Value& value);

// Takes the text written so far, once it reaches text_chunk_size bytes, and leaves `text` empty
// (or shorter) for what follows.
using TextDrain = std::function<void(std::string& text)>;
inline constexpr std::size_t text_chunk_size = 256 * 1024;

// The texts of the floats that an exact measure wrote out to know their size (those whose size
// the reader could not tell exactly), in the order the writers meet them: the text is then taken
// from here instead of being written once more.
class FloatTexts {
 public:
  bool empty() const { return texts_.empty(); }
  void keep(std::string_view text) {
    texts_.push_back(static_cast<char>(text.size()));
    texts_.append(text);
  }
  // Each text after a byte that gives its size.
  std::string_view texts() const { return texts_; }

 private:
  std::string texts_;
};

// A text result's literal: the string itself when `value` is one, otherwise its pretty text, as
// a JSON string literal. With `drain`, handed over in chunks as it is written, so a large text
// never stands whole in memory. With `floats`, what text_literal_size kept for the same value.
void append_text_literal(std::string& out, const Value& value, const TextDrain* drain = nullptr,
                         const FloatTexts* floats = nullptr);

// The size of `text` written as a JSON string literal, quotation marks included.
std::size_t string_literal_size(std::string_view text);
// The size of to_pretty_text(value) once written inside a JSON string literal (escaped, without
// the quotation marks), worked out from the value without building either text. Indentation
// makes it grow with depth times breadth, far beyond the size of the text the value was read from.
std::size_t pretty_text_literal_size(const Value& value);
// At least pretty_text_literal_size(value), worked out without looking into strings or writing
// floats, so it costs a walk over the values and no more. It is exact for the strings and names
// the reader marked as needing no escape, and for the floats whose size it could tell.
std::size_t pretty_text_literal_size_bound(const Value& value);
// The size of what append_text_literal writes for `value`, quotation marks included, and a bound
// on it of the same cheap kind. The exact size keeps the float texts it wrote in `floats`, when
// given, for append_text_literal.
std::size_t text_literal_size(const Value& value, FloatTexts* floats = nullptr);
std::size_t text_literal_size_bound(const Value& value);
// The size of to_compact_text(value), and a bound on it of the same cheap kind.
std::size_t compact_text_size(const Value& value);
std::size_t compact_text_size_bound(const Value& value);

}  // namespace tessor::json
