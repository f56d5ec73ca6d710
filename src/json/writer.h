// The two JSON text forms: compact (every response line and request body) and pretty (tool
// result texts, two-space indent).
#pragma once

#include <string>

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

}  // namespace tessor::json
