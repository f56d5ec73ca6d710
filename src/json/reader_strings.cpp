// The reader's strings: escapes resolved into UTF-8, surrogate pairs joined, long strings measured
// once before they are built.
#include <cstring>
#include <string>

#include "json/reader_core.h"

namespace tessor::json::reader_detail {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
}

}  // namespace

// An upper bound on the rest of the string that starts at `p`, outside any escape: the
// distance to the first quotation mark not escaped by a backslash (or to the end). Quotation
// marks are rare in long texts, so this is one fast search for most of them.
std::size_t Reader::raw_string_length(const char* p) const {
  const char* from = p;
  while (const void* found = std::memchr(from, '"', static_cast<std::size_t>(end_ - from))) {
    const char* quote = static_cast<const char*>(found);
    const char* run = quote;
    while (run > p && run[-1] == '\\') --run;
    if ((quote - run) % 2 == 0) return static_cast<std::size_t>(quote - p);
    from = quote + 1;
  }
  return static_cast<std::size_t>(end_ - p);
}

// Out of line: it runs once per long string, and the loop below stays small.
void Reader::reserve_rest_of_string(std::string& out) const {
  out.reserve(out.size() + raw_string_length(p_));
}

bool Reader::parse_string_body(std::string& out) {
  bool measured = false;
  while (true) {
    const char* special = find_string_special(p_, end_);
    // A long string is measured once and grows to its full size in one step (decoding only
    // shortens it), instead of doubling its way there with a copy at each step and, at the
    // end, up to twice the room it needs.
    if (!measured && out.size() + static_cast<std::size_t>(special - p_) >= large_string_size) {
      measured = true;
      reserve_rest_of_string(out);
    }
    out.append(p_, static_cast<std::size_t>(special - p_));
    p_ = special;
    if (at_end()) return fail_here("EOF while parsing a string");
    char c = *p_++;
    if (c == '"') return true;
    if (c != '\\')
      return fail_taken("control character (\\u0000-\\u001F) found while parsing a string");
    if (!parse_escape(out)) return false;
  }
}

bool Reader::parse_escape(std::string& out) {
  if (at_end()) return fail_here("EOF while parsing a string");
  char c = *p_++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out.push_back(c);
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail_taken("invalid escape");
  }
  char32_t unit = 0;
  if (!parse_hex4(unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_taken("lone leading surrogate in hex escape");
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (at_end()) return fail_here("EOF while parsing a string");
    if (*p_++ != '\\') return fail_taken("unexpected end of hex escape");
    if (at_end()) return fail_here("EOF while parsing a string");
    if (*p_++ != 'u') return fail_taken("unexpected end of hex escape");
    char32_t low = 0;
    if (!parse_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_taken("lone leading surrogate in hex escape");
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, unit);
  return true;
}

// Four hex digits after "\u"; all four are taken before they are judged.
bool Reader::parse_hex4(char32_t& unit) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_here("EOF while parsing a string");
  }
  unit = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_value(p_[i]);
    if (digit < 0) valid = false;
    unit = (unit << 4) | static_cast<char32_t>(digit & 0xF);
  }
  p_ += 4;
  return valid ? true : fail_taken("invalid escape");
}

}  // namespace tessor::json::reader_detail
