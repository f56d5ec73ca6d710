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

inline void Reader::count_lines_to(std::size_t position) {
  for (const char* q = begin_ + counted_to_; q < begin_ + position;) {
    const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(begin_ + position - q));
    if (nl == nullptr) break;
    q = static_cast<const char*>(nl) + 1;
    ++counted_lines_;
    counted_line_start_ = static_cast<std::size_t>(q - begin_);
  }
  counted_to_ = position;
}

// A failing step stores just its message and offset. Turning the offset into a line and column
// waits until here, so valid texts do not pay for it on this path.
inline Failure Reader::take_failure() {
  count_lines_to(error_position_);
  return fail(error_message_ + " at line " + std::to_string(counted_lines_) + " column " +
              std::to_string(error_position_ - counted_line_start_));
}

// `depth` counts the arrays and objects already open around this value. p_ is at the value's
// first character (white space skipped, not at the end).
inline bool Reader::parse_value(Value& out, int depth) {
  // The value passes over the stack and is popped at once, leaving the stack as high as before.
  // After a failure, unfinished elements and names stay on the stacks, so the reader cannot go on
  // to another value.
  if (!push_value(depth)) return false;
  out = value_stack_.back();
  value_stack_.pop_back();
  return true;
}

inline bool Reader::parse_scalar(Value& out) {
  if (!push_scalar()) return false;
  out = value_stack_.back();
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
    case '"': {
      ++p_;
      std::string_view text;
      bool plain = false;
      if (!read_string(text, plain)) return false;
      value_stack_.push_back(Value::viewing_string(text, plain));
      return true;
    }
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
      value_stack_.push_back(Value());
      return true;
    default:
      if (*p_ == '-' || is_digit(*p_)) return push_number();
      return fail_here("expected value");
  }
}

inline bool Reader::push_array(int depth) {
  // Takes the bracket. A depth of 126 still passes and becomes the 127th open container; 127 is
  // refused.
  if (!open_container(depth)) return false;
  // Everything above this mark belongs to this array once it closes, since a nested container
  // leaves one value behind. In [1,[2,3]] the inner array has base 1, takes 2 and 3, and leaves
  // two values for the outer one.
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
      // Caught before push_value, which would report "expected value" instead.
      if (*p_ == ']') return fail_here("trailing comma");
    }
  }
  ++p_;
  Value array = value_stack_.take_array(base, document_);
  value_stack_.push_back(array);
  return true;
}

inline bool Reader::push_object(int depth) {
  if (!open_container(depth)) return false;
  std::size_t base = name_stack_.size();
  const std::size_t escaped_names_before = escaped_names_;
  skip_white_space();
  if (at_end()) return fail_here("EOF while parsing an object");
  if (*p_ != '}') {
    while (true) {
      if (*p_ != '"') return fail_here("key must be a string");
      ++p_;
      std::string_view name;
      bool plain = false;
      if (!read_string(name, plain)) return false;
      name_stack_.push_back(name);
      if (!plain) ++escaped_names_;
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
  // The names of objects inside were counted and taken off when those closed.
  const bool plain_names = escaped_names_ == escaped_names_before;
  escaped_names_ = escaped_names_before;
  Value object = take_members(base, value_stack_.at(value_base), count, plain_names);
  name_stack_.resize(base);
  value_stack_.pop_to(value_base);
  value_stack_.push_back(object);
  return true;
}

// Byte order of names; most neighbouring names differ in their first byte.
int name_compare(std::string_view a, std::string_view b) {
  // Compared as unsigned bytes to agree with string_view::compare. With a signed char, a name
  // starting with 0xC3 would sort before "z".
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
  }
  return a.compare(b);
}

// The object's members in name order, each name once with the value read last, placed in the
// document. Objects in real documents are seldom sorted, so the order is worked out on a small
// index array and every member is written exactly once.
inline Value Reader::take_members(std::size_t name_base, const Value* values, std::size_t count,
                                  bool plain_names) {
  if (count == 0) return Value::viewing_members({}, true);
  auto* members = static_cast<Member*>(document_.arena().allocate(count * sizeof(Member)));
  const std::string_view* names = name_stack_.data() + name_base;
  std::size_t i = 1;
  while (i < count && name_compare(names[i - 1], names[i]) < 0) ++i;
  if (i >= count) {
    for (std::size_t k = 0; k < count; ++k) {
      ::new (static_cast<void*>(members + k)) Member{names[k], values[k]};
    }
    return Value::viewing_members({members, count}, plain_names);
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
  std::size_t kept = 0;
  for (std::size_t k = 0; k < count; ++k) {
    std::uint32_t index = order_[k];
    if (k + 1 < count && names[order_[k + 1]] == names[index]) continue;
    ::new (static_cast<void*>(members + kept++)) Member{names[index], values[index]};
  }
  return Value::viewing_members({members, kept}, plain_names);
}

}  // namespace
}  // namespace tessor::json

namespace tessor::json {

Result<Document> parse_value(std::string_view text) {
  Document document;
  Reader reader(text, document);
  if (!reader.read_whole_value()) return reader.take_failure();
  return document;
}

Result<Document> parse_value_in_place(std::string text) {
  Document document;
  // The text moves into the document before the reader takes pointers to it. Moving a short
  // std::string relocates its characters, so views made earlier would dangle.
  std::string& kept = document.keep(std::move(text));
  Reader reader(kept, document, kept.data());
  if (!reader.read_whole_value()) return reader.take_failure();
  return document;
}

Result<JsonRpcRequest> parse_request(std::string_view text) {
  JsonRpcRequest request;
  // Reads into the request's own document, so views held by the request live as long as it does.
  Reader reader(text, request.document);
  if (!reader.read_request(request)) return reader.take_failure();
  return request;
}

// Fills the caller's request directly, and assigns error only on failure.
bool parse_request_into(std::string_view text, JsonRpcRequest& request, std::string& error) {
  Reader reader(text, request.document);
  if (reader.read_request(request)) return true;
  error = std::move(reader.take_failure().text);
  return false;
}

}  // namespace tessor::json
