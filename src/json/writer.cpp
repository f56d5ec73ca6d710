// Compact and pretty JSON writers. Strings are copied in clean runs between the few bytes that
// need escaping; output grows in one buffer.
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json/scan.h"

namespace tessor::json {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_unsigned(std::string& out, std::uint64_t n) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, result.ptr);
}

void append_signed(std::string& out, std::int64_t n) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, result.ptr);
}

void append_scalar(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null:
      out.append("null");
      break;
    case Value::Kind::boolean:
      out.append(value.as_boolean() ? "true" : "false");
      break;
    case Value::Kind::unsigned_integer:
      append_unsigned(out, value.as_unsigned());
      break;
    case Value::Kind::signed_integer:
      append_signed(out, value.as_signed());
      break;
    case Value::Kind::floating:
      append_float(out, value.as_floating());
      break;
    case Value::Kind::string:
      append_string_literal(out, value.as_string());
      break;
    case Value::Kind::array:
    case Value::Kind::object:
      break;
  }
}

void append_compact(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, element);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const Member& member : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string_literal(out, member.name);
        out.push_back(':');
        append_compact(out, member.value);
      }
      out.push_back('}');
      break;
    }
    default:
      append_scalar(out, value);
  }
}

void append_indent(std::string& out, std::size_t level) {
  out.push_back('\n');
  out.append(level * 2, ' ');
}

void append_pretty(std::string& out, const Value& value, std::size_t level) {
  switch (value.kind()) {
    case Value::Kind::array: {
      const Array& elements = value.as_array();
      if (elements.empty()) {
        out.append("[]");
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const Value& element : elements) {
        if (!first) out.push_back(',');
        first = false;
        append_indent(out, level + 1);
        append_pretty(out, element, level + 1);
      }
      append_indent(out, level);
      out.push_back(']');
      break;
    }
    case Value::Kind::object: {
      const Object& members = value.as_object();
      if (members.empty()) {
        out.append("{}");
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const Member& member : members) {
        if (!first) out.push_back(',');
        first = false;
        append_indent(out, level + 1);
        append_string_literal(out, member.name);
        out.append(": ");
        append_pretty(out, member.value, level + 1);
      }
      append_indent(out, level);
      out.push_back('}');
      break;
    }
    default:
      append_scalar(out, value);
  }
}

}  // namespace

void append_string_literal(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* special = find_string_special(p, end);
    out.append(p, special);
    if (special == end) break;
    unsigned char c = static_cast<unsigned char>(*special);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        char escape[6] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    p = special + 1;
  }
  out.push_back('"');
}

void append_float(std::string& out, double d) {
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits in scientific form, "d.ddde±x", then laid out again.
  char buffer[40];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  const char* p = buffer;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  std::size_t digit_count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[digit_count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), result.ptr, exponent);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, digit_count);
    } else {
      std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
      if (digit_count <= integer_digits) {
        out.append(digits, digit_count);
        out.append(integer_digits - digit_count, '0');
        out.append(".0");
      } else {
        out.append(digits, integer_digits);
        out.push_back('.');
        out.append(digits + integer_digits, digit_count - integer_digits);
      }
    }
    return;
  }
  out.push_back(digits[0]);
  if (digit_count > 1) {
    out.push_back('.');
    out.append(digits + 1, digit_count - 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  append_unsigned(out, static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent));
}

void append_compact_text(std::string& out, const Value& value) {
  append_compact(out, value);
}

std::string to_compact_text(const Value& value) {
  std::string out;
  out.reserve(128);
  append_compact(out, value);
  return out;
}

std::string to_pretty_text(const Value& value) {
  std::string out;
  out.reserve(128);
  append_pretty(out, value, 0);
  return out;
}

}  // namespace tessor::json
