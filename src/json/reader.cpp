// The JSON reader behind parse_value and parse_request. Recursive descent for values that are
// kept (bounded by the nesting limit), an iterative validator for request members that are
// skipped (no limit), and error texts positioned by line and column.
#include "json/reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "json/decimal_float.h"
#include "json/rpc.h"
#include "json/scan.h"
#include "json/writer.h"

namespace tessor::json {
namespace {

// At most this many arrays and objects may be open at once.
constexpr int nesting_limit = 127;

// Strings from this size on are measured before they are built (a 10 MiB tool reply is one).
constexpr std::size_t large_string_size = 64 * 1024;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Eight ASCII bytes read little-endian: the high bit of every byte that is not a digit is set.
// Bytes after the first non-digit may be flagged wrongly (carries), the first one never is.
std::uint64_t non_digit_bytes(std::uint64_t block) {
  return ((block + 0x4646464646464646) | (block - 0x3030303030303030)) & 0x8080808080808080;
}

constexpr std::uint64_t small_powers_of_ten[] = {1,     10,     100,     1000,
                                                 10000, 100000, 1000000, 10000000};

// The value of eight ASCII digits read little-endian (the first digit in the lowest byte),
// combined pairwise in three multiplications.
std::uint64_t eight_digits_value(std::uint64_t block) {
  constexpr std::uint64_t mask = 0x000000FF000000FF;
  constexpr std::uint64_t mul1 = 0x000F424000000064;  // 100 + (1000000 << 32)
  constexpr std::uint64_t mul2 = 0x0000271000000001;  // 1 + (10000 << 32)
  block -= 0x3030303030303030;
  block = (block * 10) + (block >> 8);
  return (((block & mask) * mul1) + (((block >> 16) & mask) * mul2)) >> 32;
}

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

// The value as named in an "invalid type" message.
std::string describe_found(const Value& value) {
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
              out.push_back(static_cast<char>(c));
              break;
            }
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

// The reader's stack of finished values. Unlike a std::vector, pushing is inlined where the value
// is made, so a number goes onto the stack as a few stores (its kind is known there) and only
// growing is a call.
class ValueStack {
 public:
  ValueStack() = default;
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;
  ~ValueStack() {
    pop_to(0);
    if (data_ != nullptr) std::allocator<Value>().deallocate(data_, capacity_);
  }

  std::size_t size() const { return size_; }
  Value* data() { return data_; }
  Value& back() { return data_[size_ - 1]; }

  template <class... Args>
  Value& emplace_back(Args&&... args) {
    if (size_ == capacity_) grow();
    Value* slot = ::new (static_cast<void*>(data_ + size_)) Value(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(Value&& value) { emplace_back(std::move(value)); }
  void pop_back() { data_[--size_].~Value(); }
  void pop_to(std::size_t size) {
    while (size_ > size) data_[--size_].~Value();
  }

  // The values from `base` on, moved into one array allocated at its final size, and popped.
  Array take_from(std::size_t base) {
    Array elements(std::make_move_iterator(data_ + base), std::make_move_iterator(data_ + size_));
    // A moved-from value is null and owns nothing, so its destructor would do nothing: the
    // slots are simply reused.
    size_ = base;
    return elements;
  }

 private:
  [[gnu::noinline]] void grow() {
    std::allocator<Value> allocator;
    std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    Value* fresh = allocator.allocate(capacity);
    for (std::size_t i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(fresh + i)) Value(std::move(data_[i]));
      data_[i].~Value();
    }
    if (data_ != nullptr) allocator.deallocate(data_, capacity_);
    data_ = fresh;
    capacity_ = capacity;
  }

  Value* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<Value> read_whole_value() {
    Value value;
    if (!skip_white_space_expecting_value() || !parse_value(value, 0) || !expect_end()) {
      return take_failure();
    }
    return value;
  }

  Result<JsonRpcRequest> read_request();

 private:
  // --- errors -------------------------------------------------------------------------------
  // Positions are "bytes consumed" offsets: a character at index i has position i + 1 whether it
  // was taken or only looked at; the end of the text has position size.
  bool fail_at(std::string message, std::size_t position) {
    error_message_ = std::move(message);
    error_position_ = position;
    return false;
  }
  // The character at p_ (looked at or just found wrong), or the end of the text.
  bool fail_here(std::string message) { return fail_at(std::move(message), next_position()); }
  // The character just taken (p_ - 1).
  bool fail_taken(std::string message) { return fail_at(std::move(message), offset()); }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t next_position() const { return p_ < end_ ? offset() + 1 : offset(); }

  Failure take_failure() {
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

  // --- white space ----------------------------------------------------------------------------
  void skip_white_space() { p_ = skip_json_white_space(p_, end_); }
  bool at_end() const { return p_ == end_; }

  bool skip_white_space_expecting_value() {
    skip_white_space();
    return at_end() ? fail_here("EOF while parsing a value") : true;
  }

  bool expect_end() {
    skip_white_space();
    return at_end() ? true : fail_here("trailing characters");
  }

  // --- values ---------------------------------------------------------------------------------
  // Every value read goes onto value_stack_, and a container takes its elements off the stack in
  // one piece when it closes. So each array and object is allocated once at its final size, and a
  // value is moved once on its way into its container.

  // `depth` counts the arrays and objects already open around this value. p_ is at the value's
  // first character (white space skipped, not at the end).
  bool parse_value(Value& out, int depth) {
    if (!push_value(depth)) return false;
    out = std::move(value_stack_.back());
    value_stack_.pop_back();
    return true;
  }

  bool parse_scalar(Value& out) {
    if (!push_scalar()) return false;
    out = std::move(value_stack_.back());
    value_stack_.pop_back();
    return true;
  }

  // Reads one value and pushes it onto value_stack_.
  bool push_value(int depth) {
    switch (*p_) {
      case '[':
        return push_array(depth);
      case '{':
        return push_object(depth);
      default:
        return push_scalar();
    }
  }

  bool push_scalar() {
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

  bool parse_literal(std::string_view word) {
    // The whole word is there: one comparison (the common case).
    if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
        std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    ++p_;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (at_end()) return fail_here("EOF while parsing a value");
      if (*p_++ != word[i]) return fail_taken("expected ident");
    }
    return true;
  }

  bool open_container(int depth) {
    if (depth + 1 > nesting_limit) return fail_here("recursion limit exceeded");
    ++p_;
    return true;
  }

  bool push_array(int depth) {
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

  bool push_object(int depth) {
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
    Object object = Object::from_unordered(take_members(base, value_stack_.size() - count, count));
    name_stack_.resize(base);
    value_stack_.pop_to(value_stack_.size() - count);
    value_stack_.emplace_back(std::move(object));
    return true;
  }

  // Byte order of names; most neighbouring names differ in their first byte.
  static int name_compare(const std::string& a, const std::string& b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
    }
    return a.compare(b);
  }

  // The object's members in name order, each name once with the value read last, moved off the
  // stacks. Objects in real documents are seldom sorted, so the order is worked out on a small
  // index array and every member is moved exactly once.
  std::vector<Member> take_members(std::size_t name_base, std::size_t value_base,
                                   std::size_t count) {
    std::vector<Member> members;
    members.reserve(count);
    std::string* names = name_stack_.data() + name_base;
    Value* values = value_stack_.data() + value_base;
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

  bool expect_colon() {
    skip_white_space();
    if (at_end()) return fail_here("EOF while parsing an object");
    if (*p_ != ':') return fail_here("expected `:`");
    ++p_;
    return true;
  }

  // --- strings --------------------------------------------------------------------------------
  // p_ is just past the opening quotation mark. Appends the text with escapes resolved.
  // For a string without escapes (most of them), its closing quotation mark; otherwise nullptr,
  // and parse_string_body reads it. p_ is just past the opening quotation mark.
  const char* plain_string_end() const {
    const char* special = find_string_special(p_, end_);
    return special < end_ && *special == '"' ? special : nullptr;
  }

  // An upper bound on the rest of the string that starts at `p`, outside any escape: the
  // distance to the first quotation mark not escaped by a backslash (or to the end). Quotation
  // marks are rare in long texts, so this is one fast search for most of them.
  std::size_t raw_string_length(const char* p) const {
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
  [[gnu::noinline]] void reserve_rest_of_string(std::string& out) const {
    out.reserve(out.size() + raw_string_length(p_));
  }

  bool parse_string_body(std::string& out) {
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

  bool parse_escape(std::string& out) {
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
  bool parse_hex4(char32_t& unit) {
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

  // --- numbers --------------------------------------------------------------------------------
  // Validates the number's grammar and leaves p_ after it. Reports whether it has a fraction or
  // an exponent.
  bool scan_number(bool& is_integer) {
    if (*p_ == '-') {
      ++p_;
      if (at_end()) return fail_here("EOF while parsing a value");
    }
    if (*p_ == '0') {
      ++p_;
      if (!at_end() && is_digit(*p_)) return fail_here("invalid number");
    } else if (is_digit(*p_)) {
      while (!at_end() && is_digit(*p_)) ++p_;
    } else {
      return fail_here("invalid number");
    }
    is_integer = true;
    if (!at_end() && *p_ == '.') {
      is_integer = false;
      ++p_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!is_digit(*p_)) return fail_here("invalid number");
      while (!at_end() && is_digit(*p_)) ++p_;
    }
    if (!at_end() && (*p_ == 'e' || *p_ == 'E')) {
      is_integer = false;
      ++p_;
      if (!at_end() && (*p_ == '+' || *p_ == '-')) ++p_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!is_digit(*p_)) return fail_here("invalid number");
      while (!at_end() && is_digit(*p_)) ++p_;
    }
    return true;
  }

  // Takes the digits from `p` on into `mantissa` (which wraps past 19 digits; callers count
  // them) and returns the first position that is not a digit. Works on locals: the reader's own
  // members would be stored back on every step.
  const char* read_digits(const char* p, std::uint64_t& mantissa) const {
    const char* end = end_;
    std::uint64_t m = mantissa;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Eight digits at a time while there are (long fractions, as in coordinates).
    while (end - p >= 8) {
      std::uint64_t block;
      std::memcpy(&block, p, 8);
      std::uint64_t others = non_digit_bytes(block);
      if (others == 0) {
        m = m * 100'000'000 + eight_digits_value(block);
        p += 8;
        continue;
      }
      // Fewer than eight digits left: move them to the top of the block with '0's below, which
      // keeps their value.
      int count = std::countr_zero(others) / 8;
      if (count > 0) {
        int moved = 8 * (8 - count);
        std::uint64_t digits = (block << moved) | (0x3030303030303030 >> (8 * count));
        m = m * small_powers_of_ten[count] + eight_digits_value(digits);
        p += count;
      }
      mantissa = m;
      return p;
    }
#endif
    for (; p < end && is_digit(*p); ++p) m = m * 10 + static_cast<std::uint64_t>(*p - '0');
    mantissa = m;
    return p;
  }

  bool push_number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) {
      ++p_;
      if (at_end()) return fail_here("EOF while parsing a value");
    }
    // The digits are gathered while the grammar is checked, so the common numbers are converted
    // without a second pass. `mantissa` is exact while `digit_count` <= 19.
    std::uint64_t mantissa = 0;
    std::size_t digit_count = 0;
    if (*p_ == '0') {
      ++p_;
      digit_count = 1;
      if (!at_end() && is_digit(*p_)) return fail_here("invalid number");
    } else if (is_digit(*p_)) {
      const char* digits = p_;
      p_ = read_digits(p_, mantissa);
      digit_count = static_cast<std::size_t>(p_ - digits);
    } else {
      return fail_here("invalid number");
    }
    bool is_integer = true;
    long long exponent = 0;
    if (!at_end() && *p_ == '.') {
      is_integer = false;
      ++p_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!is_digit(*p_)) return fail_here("invalid number");
      const char* fraction = p_;
      p_ = read_digits(p_, mantissa);
      digit_count += static_cast<std::size_t>(p_ - fraction);
      exponent = -static_cast<long long>(p_ - fraction);
    }
    if (!at_end() && (*p_ == 'e' || *p_ == 'E')) {
      is_integer = false;
      ++p_;
      bool exponent_negative = false;
      if (!at_end() && (*p_ == '+' || *p_ == '-')) exponent_negative = *p_++ == '-';
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!is_digit(*p_)) return fail_here("invalid number");
      long long written = 0;
      const char* p = p_;
      for (; p < end_ && is_digit(*p); ++p) {
        if (written < 1'000'000) written = written * 10 + (*p - '0');
      }
      p_ = p;
      exponent += exponent_negative ? -written : written;
    }

    if (digit_count <= 19) {
      if (is_integer) {
        if (!negative) {
          value_stack_.push_back(Value::unsigned_integer(mantissa));
          return true;
        }
        constexpr std::uint64_t signed_limit = std::uint64_t{1} << 63;
        if (mantissa != 0 && mantissa <= signed_limit) {
          value_stack_.push_back(Value::integer(mantissa == signed_limit
                                                    ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(mantissa)));
          return true;
        }
        // -0 and negative numbers beyond the signed range are floats.
      }
      // Both operands are exact doubles, so one IEEE multiplication or division gives the
      // correctly rounded value, the same that a full conversion gives.
      constexpr std::uint64_t exact_mantissa_limit = std::uint64_t{1} << 53;
      if (mantissa <= exact_mantissa_limit && exponent >= -22 && exponent <= 22) {
        static constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        double d = static_cast<double>(mantissa);
        if (exponent < 0) {
          d /= powers_of_ten[-exponent];
        } else {
          d *= powers_of_ten[exponent];
        }
        value_stack_.push_back(Value::floating(negative ? -d : d));
        return true;
      }
      // Any other mantissa that 64 bits hold exactly.
      double d = decimal_to_double(mantissa, exponent);
      if (!std::isfinite(d)) return fail_taken("number out of range");
      value_stack_.push_back(Value::floating(negative ? -d : d));
      return true;
    }
    return push_number_slowly(start, is_integer, negative);
  }

  // Numbers with more digits than 64 bits hold or exponents beyond exact powers of ten.
  bool push_number_slowly(const char* start, bool is_integer, bool negative) {
    if (is_integer && !negative) {
      std::uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(start, p_, magnitude);
      if (ec == std::errc() && ptr == p_) {
        value_stack_.push_back(Value::unsigned_integer(magnitude));
        return true;
      }
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && !std::isfinite(d))) {
      if (magnitude_is_large(start, p_)) return fail_taken("number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != p_) {
      // The grammar was checked above; any other disagreement is treated as out of range.
      return fail_taken("number out of range");
    }
    value_stack_.push_back(Value::floating(d));
    return true;
  }

  // For a number that does not fit a double: true when it is too large, false when too small.
  static bool magnitude_is_large(const char* start, const char* end) {
    const char* p = start + (*start == '-');
    long long point_exponent = 0;  // decimal exponent of the first significant digit, roughly
    bool seen_significant = false;
    bool in_fraction = false;
    for (; p < end && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        in_fraction = true;
        continue;
      }
      if (!seen_significant) {
        if (*p != '0') {
          seen_significant = true;
          if (in_fraction) --point_exponent;
        } else if (in_fraction) {
          --point_exponent;
        }
      } else if (!in_fraction) {
        ++point_exponent;
      }
    }
    if (!seen_significant) return false;
    long long exponent = 0;
    if (p < end) {
      ++p;
      bool negative = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      for (; p < end; ++p) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
      }
      if (negative) exponent = -exponent;
    }
    return point_exponent + exponent > 0;
  }

  // --- skipping -------------------------------------------------------------------------------
  // Validates one value without keeping it and without a nesting limit, so a skipped request
  // member of any depth costs neither memory per level of recursion nor a value tree.
  bool skip_value() {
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
  bool skip_member_name() {
    ++p_;
    return skip_string_body() && expect_colon() && skip_white_space_expecting_value();
  }

  // Grammar only: escapes must be well-formed, surrogate pairing is not judged.
  bool skip_string_body() {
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

  // --- request members ------------------------------------------------------------------------
  // `jsonrpc` and `method`: a string, or an "invalid type" error naming what was found.
  bool parse_string_member(std::string& out) {
    if (!skip_white_space_expecting_value()) return false;
    if (*p_ == '"') {
      ++p_;
      return parse_string_body(out);
    }
    return reject_wrong_kind("a string");
  }

  // Reads the value at p_ only as far as needed to name it, then fails.
  bool reject_wrong_kind(std::string_view wanted) {
    std::string expected = ", expected ";
    expected.append(wanted);
    if (*p_ == '[' || *p_ == '{') {
      return fail_at("invalid type: " + std::string(*p_ == '[' ? "sequence" : "map") + expected,
                     offset());
    }
    Value found;
    if (!parse_scalar(found)) return false;
    return fail_at("invalid type: " + describe_found(found) + expected, offset());
  }

  bool read_request_object(JsonRpcRequest& request);
  bool read_request_array(JsonRpcRequest& request);

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_message_;
  std::size_t error_position_ = 0;
  // Elements and members of the containers being read, moved out once each closes, so every
  // array and object is allocated once at its final size.
  ValueStack value_stack_;
  std::vector<std::string> name_stack_;
  std::vector<std::uint32_t> order_;  // scratch for sorting one object's members
};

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
  if (!read || !expect_end()) return take_failure();
  return request;
}

bool Reader::read_request_object(JsonRpcRequest& request) {
  ++p_;  // the request's own object is nesting level 1
  bool seen_jsonrpc = false, seen_id = false, seen_method = false, seen_params = false;
  bool first = true;
  std::string name;
  while (true) {
    skip_white_space();
    if (at_end()) return fail_here("EOF while parsing an object");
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
    name.clear();
    if (!parse_string_body(name)) return false;
    bool* seen = name == "jsonrpc"  ? &seen_jsonrpc
                 : name == "id"     ? &seen_id
                 : name == "method" ? &seen_method
                 : name == "params" ? &seen_params
                                    : nullptr;
    if (seen != nullptr) {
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
      if (!parse_value(seen == &seen_id ? request.id : request.params, 1)) return false;
    } else if (!skip_value()) {
      return false;
    }
  }
  ++p_;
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
      if (count < 3) {
        return fail_taken("invalid length " + std::to_string(count) +
                          ", expected struct JsonRpcRequest with 4 elements");
      }
      return true;
    }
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
      default:
        read = parse_value(request.params, 1);
    }
    if (!read) return false;
    ++count;
  }
}

}  // namespace

Result<Value> parse_value(std::string_view text) {
  return Reader(text).read_whole_value();
}

Result<JsonRpcRequest> parse_request(std::string_view text) {
  return Reader(text).read_request();
}

}  // namespace tessor::json
