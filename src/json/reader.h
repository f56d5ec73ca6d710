// The JSON reader: one text in, one value out, or a positioned error text
// ("<message> at line L column C").
#pragma once

#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tessor::json {

// Reads a text holding exactly one JSON value, with JSON white space around it. At most 127
// arrays and objects may be open at once.
Result<Value> parse_value(std::string_view text);

}  // namespace tessor::json
