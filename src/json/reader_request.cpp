// The reader's JSON-RPC request: an object or a four-element array whose members are read into a
// JsonRpcRequest, members not kept validated without building them, and "invalid type" errors
// that name what was found.
#include <charconv>
#include <string>

#include "json/reader_core.h"
#include "json/rpc.h"
#include "json/writer.h"

namespace tessor::json::reader_detail {
namespace {

// The value as named in an "invalid type" message.
std::string describe_found(const Value& value) {
  // Gives the words that go between "invalid type: " and ", expected ...", with scalars shown by
  // value and arrays and objects by kind alone, so a large container is never written out.
  std::string out;
  switch (value.kind()) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return value.as_boolean() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::unsigned_integer:
      return "integer `" + std::to_string(value.as_unsigned()) + "`";
    case Value::Kind::signed_integer:
      return "integer `" + std::to_string(value.as_signed()) + "`";
    case Value::Kind::floating:
      out = "floating point `";
      append_float(out, value.as_floating());
      out.push_back('`');
      return out;
    case Value::Kind::string: {
      out = "string \"";
      const std::string& s = value.as_string();
      for (std::size_t i = 0; i < s.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up neither compare as negative and pass the `< 0x20`
        // test nor miss the 0xC2 test.
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
          case '"':
            out.append("\\\"");
            break;
          case '\\':
            out.append("\\\\");
            break;
          case '\t':
            out.append("\\t");
            break;
          case '\r':
            out.append("\\r");
            break;
          case '\n':
            out.append("\\n");
            break;
          case '\0':
            out.append("\\0");
            break;
          default: {
            // Other control characters: C0, DEL, and C1 (U+0080..U+009F, bytes C2 80..C2 9F).
            unsigned code = 0;
            if (c < 0x20 || c == 0x7F) {
              code = c;
            } else if (c == 0xC2 && i + 1 < s.size() &&
                       static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
              code = static_cast<unsigned char>(s[++i]);
            } else {
              // Printable bytes and the other parts of multi-byte UTF-8 sequences pass unchanged;
              // the break leaves the switch, not the loop.
              out.push_back(static_cast<char>(c));
              break;
            }
            // The code is at most 0x9F, so two digits suffice. std::to_chars writes no terminator,
            // hence the append up to r.ptr.
            char hex[8];
            auto r = std::to_chars(hex, hex + sizeof hex, code, 16);
            out.append("\\u{");
            out.append(hex, r.ptr);
            out.push_back('}');
          }
        }
      }
      out.push_back('"');
      return out;
    }
    case Value::Kind::array:
      return "sequence";
    case Value::Kind::object:
      return "map";
  }
  return out;
}

}  // namespace

// `jsonrpc` and `method`: a string, or an "invalid type" error naming what was found.
bool Reader::parse_string_member(std::string& out) {
  // Must come first, because the line after it reads *p_ without testing for the end of the input.
  if (!skip_white_space_expecting_value()) return false;
  if (*p_ == '"') {
    // parse_string_body starts inside the quotation marks and takes the closing one itself.
    ++p_;
    return parse_string_body(out);
  }
  return reject_wrong_kind("a string");
}

// Reads the value at p_ only as far as needed to name it, then fails.
bool Reader::reject_wrong_kind(std::string_view wanted) {
  // Returns false on every path. A 2 where a string belongs gives "invalid type: integer `2`,
  // expected a string".
  std::string expected = ", expected ";
  expected.append(wanted);
  if (*p_ == '[' || *p_ == '{') {
    // A container is named from its opening bracket alone, so mistakes inside it are not reported
    // and the offset is that of the bracket.
    return fail_at("invalid type: " + std::string(*p_ == '[' ? "sequence" : "map") + expected,
                   offset());
  }
  Value found;
  // A malformed scalar fails with its own error, which takes precedence over "invalid type".
  if (!parse_scalar(found)) return false;
  return fail_at("invalid type: " + describe_found(found) + expected, offset());
}

Result<JsonRpcRequest> Reader::read_request() {
  JsonRpcRequest request;
  if (!skip_white_space_expecting_value()) return take_failure();
  bool read = false;
  if (*p_ == '{') {
    read = read_request_object(request);
  } else if (*p_ == '[') {
    read = read_request_array(request);
  } else {
    read = reject_wrong_kind("struct JsonRpcRequest");
  }
  // expect_end runs only after a successful read, so text after the request is rejected without
  // replacing an earlier error.
  if (!read || !expect_end()) return take_failure();
  return request;
}

bool Reader::read_request_object(JsonRpcRequest& request) {
  ++p_;  // the request's own object is nesting level 1
  bool seen_jsonrpc = false, seen_id = false, seen_method = false, seen_params = false;
  // Tells the first member, which has no comma before it, from the later ones.
  bool first = true;
  std::string name;
  while (true) {
    skip_white_space();
    if (at_end()) return fail_here("EOF while parsing an object");
    // Tested before the comma, so `{}` leaves the loop here and then fails on the missing
    // `jsonrpc`.
    if (*p_ == '}') break;
    if (!first) {
      if (*p_ != ',') return fail_here("expected `,` or `}`");
      ++p_;
      skip_white_space();
      if (at_end()) return fail_here("EOF while parsing a value");
      if (*p_ == '}') return fail_here("trailing comma");
    }
    first = false;
    if (*p_ != '"') return fail_here("key must be a string");
    ++p_;
    // parse_string_body appends; without the clear, `id` followed by `method` would be read as
    // `idmethod`.
    name.clear();
    if (!parse_string_body(name)) return false;
    bool* seen = name == "jsonrpc"  ? &seen_jsonrpc
                 : name == "id"     ? &seen_id
                 : name == "method" ? &seen_method
                 : name == "params" ? &seen_params
                                    : nullptr;
    if (seen != nullptr) {
      // A repeated known name fails before its value is read, while unknown names may repeat.
      if (*seen) return fail_taken("duplicate field `" + name + "`");
      *seen = true;
    }
    if (!expect_colon()) return false;
    if (seen == &seen_jsonrpc) {
      if (!parse_string_member(request.jsonrpc)) return false;
    } else if (seen == &seen_method) {
      if (!parse_string_member(request.method)) return false;
    } else if (seen != nullptr) {
      if (!skip_white_space_expecting_value()) return false;
      // Any kind of value is accepted for these two. The 1 counts the enclosing request as a
      // nesting level.
      if (!parse_value(seen == &seen_id ? request.id : request.params, 1)) return false;
    } else if (!skip_value()) {
      return false;
    }
  }
  ++p_;
  // Checked once the whole object is read, as members may come in any order. A missing `id` or
  // `params` is no error and stays null.
  if (!seen_jsonrpc) return fail_taken("missing field `jsonrpc`");
  if (!seen_method) return fail_taken("missing field `method`");
  return true;
}

bool Reader::read_request_array(JsonRpcRequest& request) {
  ++p_;  // nesting level 1
  int count = 0;
  while (true) {
    skip_white_space();
    if (at_end()) return fail_here("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      // The last element may be left out: `["2.0",1,"ping"]` is accepted with null params, while
      // `["2.0",1]` reports "invalid length 2".
      if (count < 3) {
        return fail_taken("invalid length " + std::to_string(count) +
                          ", expected struct JsonRpcRequest with 4 elements");
      }
      return true;
    }
    // All four elements are read, so only `]` was acceptable. A further `,5` is "trailing
    // characters" and `,]` is "trailing comma".
    if (count == 4) {
      if (*p_ != ',') return fail_here("trailing characters");
      ++p_;
      skip_white_space();
      return fail_here(!at_end() && *p_ == ']' ? "trailing comma" : "trailing characters");
    }
    if (count > 0) {
      if (*p_ != ',') return fail_here("expected `,` or `]`");
      ++p_;
      skip_white_space();
      if (at_end()) return fail_here("EOF while parsing a value");
      if (*p_ == ']') return fail_here("trailing comma");
    }
    bool read = false;
    // The position alone decides the member. White space is already skipped here, so parse_value
    // can be called directly.
    switch (count) {
      case 0:
        read = parse_string_member(request.jsonrpc);
        break;
      case 1:
        read = parse_value(request.id, 1);
        break;
      case 2:
        read = parse_string_member(request.method);
        break;
      // Only a count of 3 gets here, since 4 has returned above.
      default:
        read = parse_value(request.params, 1);
    }
    if (!read) return false;
    ++count;
  }
}

}  // namespace tessor::json::reader_detail
