// The reader's structure: values, arrays and objects read by recursive descent (bounded by the
// nesting limit), each container built once from the stack of finished values when it closes.
#include "json/reader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "json/reader_core.h"
#include "json/reader_numbers.inc"
#include "json/reader_request.inc"
#include "json/reader_skip.inc"
#include "json/reader_strings.inc"
#include "json/rpc.h"

namespace tessor::json {
namespace {

inline Failure Reader::take_failure() {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (const char* q = begin_; q < begin_ + error_position_;) {
    const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(begin_ + error_position_ - q));
    if (nl == nullptr) break;
    q = static_cast<const char*>(nl) + 1;
    ++line;
    line_start = static_cast<std::size_t>(q - begin_);
  }
  return fail(error_message_ + " at line " + std::to_string(line) + " column " +
              std::to_string(error_position_ - line_start));
}

// `depth` counts the arrays and objects already open around this value. p_ is at the value's
// first character (white space skipped, not at the end).
inline bool Reader::parse_value(Value& out, int depth) {
  if (!push_value(depth)) return false;
  out = std::move(value_stack_.back());
  value_stack_.pop_back();
  return true;
}

inline bool Reader::parse_scalar(Value& out) {
  if (!push_scalar()) return false;
  out = std::move(value_stack_.back());
  value_stack_.pop_back();
  return true;
}

// Reads one value and pushes it onto value_stack_.
inline bool Reader::push_value(int depth) {
  switch (*p_) {
    case '[':
      return push_array(depth);
    case '{':
      return push_object(depth);
    default:
      return push_scalar();
  }
}

inline bool Reader::push_scalar() {
  switch (*p_) {
    case '"':
      ++p_;
      // Read straight into the stack slot: a string pushes nothing else meanwhile.
      if (const char* close = plain_string_end()) {
        value_stack_.emplace_back(std::string_view(p_, static_cast<std::size_t>(close - p_)));
        p_ = close + 1;
        return true;
      }
      value_stack_.emplace_back(std::string());
      return parse_string_body(value_stack_.back().as_string());
    case 't':
      if (!parse_literal("true")) return false;
      value_stack_.push_back(Value::boolean(true));
      return true;
    case 'f':
      if (!parse_literal("false")) return false;
      value_stack_.push_back(Value::boolean(false));
      return true;
    case 'n':
      if (!parse_literal("null")) return false;
      value_stack_.emplace_back();
      return true;
    default:
      if (*p_ == '-' || is_digit(*p_)) return push_number();
      return fail_here("expected value");
  }
}

inline bool Reader::push_array(int depth) {
  if (!open_container(depth)) return false;
  std::size_t base = value_stack_.size();
  skip_white_space();
  if (at_end()) return fail_here("EOF while parsing a list");
  if (*p_ != ']') {
    while (true) {
      if (!push_value(depth + 1)) return false;
      skip_white_space();
      if (at_end()) return fail_here("EOF while parsing a list");
      if (*p_ == ']') break;
      if (*p_ != ',') return fail_here("expected `,` or `]`");
      ++p_;
      skip_white_space();
      if (at_end()) return fail_here("EOF while parsing a value");
      if (*p_ == ']') return fail_here("trailing comma");
    }
  }
  ++p_;
  Array elements = value_stack_.take_from(base);
  value_stack_.emplace_back(std::move(elements));
  return true;
}

inline bool Reader::push_object(int depth) {
  if (!open_container(depth)) return false;
  std::size_t base = name_stack_.size();
  skip_white_space();
  if (at_end()) return fail_here("EOF while parsing an object");
  if (*p_ != '}') {
    while (true) {
      if (*p_ != '"') return fail_here("key must be a string");
      ++p_;
      if (const char* close = plain_string_end()) {
        name_stack_.emplace_back(p_, close);
        p_ = close + 1;
      } else {
        name_stack_.emplace_back();
        if (!parse_string_body(name_stack_.back())) return false;
      }
      if (!expect_colon()) return false;
      if (!skip_white_space_expecting_value()) return false;
      if (!push_value(depth + 1)) return false;
      skip_white_space();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (*p_ == '}') break;
      if (*p_ != ',') return fail_here("expected `,` or `}`");
      ++p_;
      skip_white_space();
      if (at_end()) return fail_here("EOF while parsing a value");
      if (*p_ == '}') return fail_here("trailing comma");
    }
  }
  ++p_;
  std::size_t count = name_stack_.size() - base;
  std::size_t value_base = value_stack_.size() - count;
  Value* values = value_stack_.run_from(value_base);
  if (values == nullptr) values = gather_values(value_base, count);
  Object object = Object::from_unordered(take_members(base, values, count));
  name_stack_.resize(base);
  value_stack_.pop_to(value_base);
  value_stack_.emplace_back(std::move(object));
  return true;
}

// Byte order of names; most neighbouring names differ in their first byte.
int name_compare(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
  }
  return a.compare(b);
}

// The object's members in name order, each name once with the value read last, moved off the
// stacks. Objects in real documents are seldom sorted, so the order is worked out on a small
// index array and every member is moved exactly once.
inline std::vector<Member> Reader::take_members(std::size_t name_base, Value* values,
                                                std::size_t count) {
  std::vector<Member> members;
  members.reserve(count);
  std::string* names = name_stack_.data() + name_base;
  std::size_t i = 1;
  while (i < count && name_compare(names[i - 1], names[i]) < 0) ++i;
  if (i >= count) {
    for (std::size_t k = 0; k < count; ++k) {
      members.push_back(Member{std::move(names[k]), std::move(values[k])});
    }
    return members;
  }
  order_.resize(count);
  for (std::size_t k = 0; k < count; ++k) order_[k] = static_cast<std::uint32_t>(k);
  // Ties keep text order, so the last of equal names ends each run.
  auto name_less = [names](std::uint32_t a, std::uint32_t b) {
    int c = name_compare(names[a], names[b]);
    return c < 0 || (c == 0 && a < b);
  };
  if (count <= 32) {
    for (std::size_t k = 1; k < count; ++k) {
      std::uint32_t index = order_[k];
      std::size_t j = k;
      for (; j > 0 && name_less(index, order_[j - 1]); --j) order_[j] = order_[j - 1];
      order_[j] = index;
    }
  } else {
    std::sort(order_.begin(), order_.end(), name_less);
  }
  for (std::size_t k = 0; k < count; ++k) {
    std::uint32_t index = order_[k];
    if (k + 1 < count && names[order_[k + 1]] == names[index]) continue;
    members.push_back(Member{std::move(names[index]), std::move(values[index])});
  }
  return members;
}

// An object whose values straddle two chunks of the value stack (rare): its values are moved
// into one run first.
Value* Reader::gather_values(std::size_t value_base, std::size_t count) {
  gathered_.clear();
  gathered_.reserve(count);
  for (std::size_t k = 0; k < count; ++k)
    gathered_.push_back(std::move(value_stack_[value_base + k]));
  return gathered_.data();
}

}  // namespace
}  // namespace tessor::json

namespace tessor::json {

Result<Value> parse_value(std::string_view text) {
  return Reader(text).read_whole_value();
}

Result<JsonRpcRequest> parse_request(std::string_view text) {
  return Reader(text).read_request();
}

}  // namespace tessor::json
