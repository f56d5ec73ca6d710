// The JSON reader: one text in, one document out, or a positioned error text
// ("<message> at line L column C").
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tessor::json {

// Reads a text holding exactly one JSON value, with JSON white space around it. At most 127
// arrays and objects may be open at once. The document copies what it keeps of the text.
Result<Document> parse_value(std::string_view text);

// The same, with the text kept in the document: strings without escapes are viewed where they
// stand instead of copied (a reply body of one long string is then held once).
Result<Document> parse_value_in_place(std::string text);

}  // namespace tessor::json
