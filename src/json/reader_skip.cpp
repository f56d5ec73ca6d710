// The reader's validator for request members that are not kept: iterative, so a member of any
// depth costs neither a level of recursion nor a value tree.
#include <cstring>
#include <vector>

#include "json/reader_core.h"

namespace tessor::json::reader_detail {

// Validates one value without keeping it and without a nesting limit, so a skipped request
// member of any depth costs neither memory per level of recursion nor a value tree.
bool Reader::skip_value() {
  std::vector<bool> open_is_object;
  if (!skip_white_space_expecting_value()) return false;
  while (true) {
    // A value starts at p_.
    char c = *p_;
    if (c == '[' || c == '{') {
      ++p_;
      skip_white_space();
      if (c == '[') {
        if (at_end()) return fail_here("EOF while parsing a list");
        if (*p_ != ']') {
          open_is_object.push_back(false);
          continue;
        }
      } else {
        if (at_end()) return fail_here("EOF while parsing an object");
        if (*p_ != '}') {
          if (*p_ != '"') return fail_here("key must be a string");
          if (!skip_member_name()) return false;
          open_is_object.push_back(true);
          continue;
        }
      }
      ++p_;
    } else if (c == '"') {
      ++p_;
      if (!skip_string_body()) return false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (!parse_literal(c == 't' ? "true" : c == 'f' ? "false" : "null")) return false;
    } else if (c == '-' || is_digit(c)) {
      bool is_integer = false;
      if (!scan_number(is_integer)) return false;
    } else {
      return fail_here("expected value");
    }
    // After a complete value: close containers until another value is expected.
    while (true) {
      if (open_is_object.empty()) return true;
      skip_white_space();
      bool object = open_is_object.back();
      if (at_end())
        return fail_here(object ? "EOF while parsing an object" : "EOF while parsing a list");
      if (*p_ == (object ? '}' : ']')) {
        ++p_;
        open_is_object.pop_back();
        continue;
      }
      if (*p_ != ',') return fail_here(object ? "expected `,` or `}`" : "expected `,` or `]`");
      ++p_;
      skip_white_space();
      if (at_end()) return fail_here("EOF while parsing a value");
      if (*p_ == (object ? '}' : ']')) return fail_here("trailing comma");
      if (object) {
        if (*p_ != '"') return fail_here("key must be a string");
        if (!skip_member_name()) return false;
      }
      break;
    }
  }
}

// p_ at the name's quotation mark; leaves p_ at the start of the member's value.
bool Reader::skip_member_name() {
  ++p_;
  return skip_string_body() && expect_colon() && skip_white_space_expecting_value();
}

// Grammar only: escapes must be well-formed, surrogate pairing is not judged.
bool Reader::skip_string_body() {
  while (true) {
    p_ = find_string_special(p_, end_);
    if (at_end()) return fail_here("EOF while parsing a string");
    char c = *p_++;
    if (c == '"') return true;
    if (c != '\\')
      return fail_taken("control character (\\u0000-\\u001F) found while parsing a string");
    if (at_end()) return fail_here("EOF while parsing a string");
    char e = *p_++;
    if (e == 'u') {
      char32_t unit = 0;
      if (!parse_hex4(unit)) return false;
    } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
      return fail_taken("invalid escape");
    }
  }
}

}  // namespace tessor::json::reader_detail
