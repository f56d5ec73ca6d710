// Compact and pretty JSON writers. Strings are copied in clean runs between the few bytes that
// need escaping; output grows in one buffer.
#include "json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>

#include "json/number_size.h"
#include "json/scan.h"

namespace tessor::json {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Strings from this size on are measured before they are written (a 10 MiB tool reply is one).
constexpr std::size_t large_string_size = 64 * 1024;

// Output goes through a small local buffer: punctuation, numbers and short strings are stored
// with a pointer bump and reach the string in chunks, long runs of string text go straight to
// it. Appending to the string piece by piece costs a call per character.
class TextSink {
 public:
  // With `drain`, the output is handed over whenever it reaches text_chunk_size bytes, so it
  // never grows much past that.
  explicit TextSink(std::string& out, const TextDrain* drain = nullptr)
      : out_(out), drain_(drain), exceptions_before_(std::uncaught_exceptions()) {}
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;
  // The last flush may run out of memory, which goes to the caller like any other: a destructor
  // that may not throw would end the program instead. While an exception unwinds the writing,
  // what is left is given up with the text it belonged to.
  ~TextSink() noexcept(false) {
    if (std::uncaught_exceptions() > exceptions_before_) return;
    flush();
  }

  void put(char c) {
    if (used_ == capacity) flush();
    buffer_[used_++] = c;
  }
  void put(const char* text, std::size_t size) {
    if (size > capacity - used_) {
      flush();
      if (size > capacity / 2) {
        put_long_run(text, size);
        return;
      }
    }
    std::memcpy(buffer_ + used_, text, size);
    used_ += size;
  }
  void put(std::string_view text) { put(text.data(), text.size()); }

  // Room for up to `size` (<= capacity) bytes written in place, then handed back with commit().
  char* room(std::size_t size) {
    if (size > capacity - used_) flush();
    return buffer_ + used_;
  }
  void commit(char* end) { used_ = static_cast<std::size_t>(end - buffer_); }

  void flush() {
    out_.append(buffer_, used_);
    used_ = 0;
    if (drain_ != nullptr && out_.size() >= text_chunk_size) (*drain_)(out_);
  }

  bool draining() const { return drain_ != nullptr; }

  // Floats whose texts were written once already, taken in turn by put_kept_float.
  void take_floats_from(const FloatTexts* floats) {
    if (floats == nullptr) return;
    std::string_view texts = floats->texts();
    next_float_ = texts.data();
    floats_end_ = texts.data() + texts.size();
  }
  // Puts the next kept float text, or nothing (false) when none is left.
  bool put_kept_float() {
    if (next_float_ == floats_end_) return false;
    const auto size = static_cast<unsigned char>(*next_float_++);
    put(next_float_, size);
    next_float_ += size;
    return true;
  }

  // Bytes the output holds without growing.
  std::size_t room_left() const {
    std::size_t free = out_.capacity() - out_.size();
    return free > used_ ? free - used_ : 0;
  }

  // Room for `size` more bytes in the output.
  void reserve(std::size_t size) {
    flush();
    out_.reserve(out_.size() + size);
  }

 private:
  // A long run of string text goes straight to the output, in pieces when it is drained.
  void put_long_run(const char* text, std::size_t size) {
    if (drain_ == nullptr) {
      out_.append(text, size);
      return;
    }
    while (size > 0) {
      std::size_t piece = std::min(size, text_chunk_size);
      out_.append(text, piece);
      if (out_.size() >= text_chunk_size) (*drain_)(out_);
      text += piece;
      size -= piece;
    }
  }

  static constexpr std::size_t capacity = 4096;
  std::string& out_;
  const TextDrain* drain_;
  int exceptions_before_;
  const char* next_float_ = nullptr;
  const char* floats_end_ = nullptr;
  std::size_t used_ = 0;
  char buffer_[capacity];
};

void put_unsigned(TextSink& sink, std::uint64_t n) {
  char* at = sink.room(24);
  sink.commit(std::to_chars(at, at + 24, n).ptr);
}

void put_signed(TextSink& sink, std::int64_t n) {
  char* at = sink.room(24);
  sink.commit(std::to_chars(at, at + 24, n).ptr);
}

// What escaping adds to a string's size, by the kind of byte escaped.
struct EscapeGrowth {
  std::size_t quote_or_backslash;
  std::size_t short_form;  // \b \t \n \f \r
  std::size_t long_form;   // \u00XX
};

std::size_t escaped_size(std::string_view text, std::size_t quotes, EscapeGrowth growth) {
  std::size_t size = text.size() + quotes;
  const char* p = text.data();
  const char* end = p + text.size();
  while ((p = find_string_special(p, end)) != end) {
    unsigned char c = static_cast<unsigned char>(*p++);
    if (c == '"' || c == '\\') {
      size += growth.quote_or_backslash;
    } else if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      size += growth.short_form;
    } else {
      size += growth.long_form;
    }
  }
  return size;
}

std::size_t literal_size(std::string_view text) {
  return escaped_size(text, 2, {1, 1, 5});
}

// Where a text is written: as JSON text, or inside a JSON string literal (a tool result's pretty
// text goes out in one), where every quotation mark, backslash and line feed of it is escaped.
enum class Nesting { plain, in_literal };

// A string's escapes, for each nesting: `in_literal` escapes the escape once more.
template <Nesting nesting>
struct Escapes {
  static constexpr std::string_view quote = nesting == Nesting::plain ? "\"" : "\\\"";
  static constexpr std::string_view escaped_quote = nesting == Nesting::plain ? "\\\"" : "\\\\\\\"";
  static constexpr std::string_view backslash = nesting == Nesting::plain ? "\\" : "\\\\";
  static constexpr std::string_view line_break = nesting == Nesting::plain ? "\n" : "\\n";
};

template <Nesting nesting>
void put_escape(TextSink& sink, unsigned char c) {
  using E = Escapes<nesting>;
  char short_form = 0;
  switch (c) {
    case '"':
      sink.put(E::escaped_quote);
      return;
    case '\\':
      sink.put(E::backslash);
      sink.put(E::backslash);
      return;
    case '\b':
      short_form = 'b';
      break;
    case '\t':
      short_form = 't';
      break;
    case '\n':
      short_form = 'n';
      break;
    case '\f':
      short_form = 'f';
      break;
    case '\r':
      short_form = 'r';
      break;
    default:
      break;
  }
  sink.put(E::backslash);
  if (short_form != 0) {
    sink.put(short_form);
    return;
  }
  char escape[5] = {'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xF]};
  sink.put(escape, sizeof escape);
}

// `plain`: the reader found no byte in the text that is escaped, so it is copied whole.
template <Nesting nesting>
void put_literal(TextSink& sink, std::string_view text, bool plain = false) {
  // A long string is measured first, so the output grows once to hold it and what usually
  // follows, instead of doubling its way there with a copy at each step.
  if (nesting == Nesting::plain && text.size() >= large_string_size && !sink.draining() &&
      sink.room_left() < text.size() + 2) {
    sink.reserve((plain ? text.size() + 2 : literal_size(text)) + 4096);
  }
  sink.put(Escapes<nesting>::quote);
  if (plain) {
    // An empty text may view no storage at all.
    if (!text.empty()) sink.put(text);
    sink.put(Escapes<nesting>::quote);
    return;
  }
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* special = find_string_special(p, end);
    sink.put(p, static_cast<std::size_t>(special - p));
    if (special == end) break;
    put_escape<nesting>(sink, static_cast<unsigned char>(*special));
    p = special + 1;
  }
  sink.put(Escapes<nesting>::quote);
}

void put_string_literal(TextSink& sink, std::string_view text, bool plain = false) {
  put_literal<Nesting::plain>(sink, text, plain);
}

// Lays out `digits` (the significant digits) with the decimal exponent of the first digit.
char* lay_out_float(char* out, const char* digits, std::size_t digit_count, int exponent) {
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      *out++ = '0';
      *out++ = '.';
      for (int i = -1; i > exponent; --i) *out++ = '0';
      std::memcpy(out, digits, digit_count);
      return out + digit_count;
    }
    std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digit_count <= integer_digits) {
      std::memcpy(out, digits, digit_count);
      out += digit_count;
      for (std::size_t i = digit_count; i < integer_digits; ++i) *out++ = '0';
      *out++ = '.';
      *out++ = '0';
      return out;
    }
    std::memcpy(out, digits, integer_digits);
    out += integer_digits;
    *out++ = '.';
    std::memcpy(out, digits + integer_digits, digit_count - integer_digits);
    return out + (digit_count - integer_digits);
  }
  *out++ = digits[0];
  if (digit_count > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, digit_count - 1);
    out += digit_count - 1;
  }
  *out++ = 'e';
  *out++ = exponent < 0 ? '-' : '+';
  return std::to_chars(out, out + 8, exponent < 0 ? -exponent : exponent).ptr;
}

// Room for a float's text: float_text_size_limit bytes, and for to_chars's form of it.
constexpr std::size_t float_text_limit = 40;
static_assert(float_text_limit >= float_text_size_limit);

char* write_float(char* out, double d) {
  if (d == 0) {
    const char* zero = std::signbit(d) ? "-0.0" : "0.0";
    std::size_t size = std::strlen(zero);
    std::memcpy(out, zero, size);
    return out + size;
  }
  // Shortest round-trip digits in scientific form, "d.ddde±x", then laid out again.
  char buffer[float_text_limit];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  const char* p = buffer;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[20];
  std::size_t digit_count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[digit_count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), result.ptr, exponent);
  return lay_out_float(out, digits, digit_count, exponent);
}

// A float whose digits the reader kept (a text of up to 15 significant digits, which are then the
// shortest that read back as the float): its magnitude scaled by one exact power of ten lies
// within a quarter of the integer of those digits, so rounding gives them, and the text is laid
// out from them without working out the shortest digits again. The integer is checked by scaling
// it back; any other float is written in full.
char* write_read_float(char* out, const Value& value) {
  const double d = value.as_floating();
  const unsigned digit_count = value.float_digits();
  const int exponent = value.float_exponent();
  const int scale = static_cast<int>(digit_count) - 1 - exponent;
  static constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (digit_count == 0 || scale < -22 || scale > 22) return write_float(out, d);
  const double magnitude = std::fabs(d);
  const double scaled =
      scale >= 0 ? magnitude * powers_of_ten[scale] : magnitude / powers_of_ten[-scale];
  if (!(scaled >= 1 && scaled < 1e15)) return write_float(out, d);
  const auto integer = static_cast<std::uint64_t>(scaled + 0.5);
  const auto exact = static_cast<double>(integer);
  const double back = scale >= 0 ? exact / powers_of_ten[scale] : exact * powers_of_ten[-scale];
  char digits[20];
  char* digits_end = std::to_chars(digits, digits + sizeof digits, integer).ptr;
  if (back != magnitude || digits_end - digits != static_cast<std::ptrdiff_t>(digit_count)) {
    return write_float(out, d);
  }
  if (std::signbit(d)) *out++ = '-';
  return lay_out_float(out, digits, digit_count, exponent);
}

void put_float(TextSink& sink, const Value& value) {
  char* at = sink.room(float_text_limit);
  sink.commit(value.float_digits() != 0 ? write_read_float(at, value)
                                        : write_float(at, value.as_floating()));
}

void put_scalar(TextSink& sink, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null:
      sink.put("null", 4);
      break;
    case Value::Kind::boolean:
      if (value.as_boolean()) {
        sink.put("true", 4);
      } else {
        sink.put("false", 5);
      }
      break;
    case Value::Kind::unsigned_integer:
      put_unsigned(sink, value.as_unsigned());
      break;
    case Value::Kind::signed_integer:
      put_signed(sink, value.as_signed());
      break;
    case Value::Kind::floating:
      // The measure kept the text of every float whose size the reader could not tell.
      if (!value.float_text_size_is_exact() && sink.put_kept_float()) break;
      put_float(sink, value);
      break;
    case Value::Kind::string:
      put_string_literal(sink, value.as_string(), value.is_plain_string());
      break;
    case Value::Kind::array:
    case Value::Kind::object:
      break;
  }
}

void put_compact(TextSink& sink, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::array: {
      sink.put('[');
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) sink.put(',');
        first = false;
        put_compact(sink, element);
      }
      sink.put(']');
      break;
    }
    case Value::Kind::object: {
      sink.put('{');
      bool first = true;
      for (const Member& member : value.as_object()) {
        if (!first) sink.put(',');
        first = false;
        put_string_literal(sink, member.name, value.has_plain_names());
        sink.put(':');
        put_compact(sink, member.value);
      }
      sink.put('}');
      break;
    }
    default:
      put_scalar(sink, value);
  }
}

// A line break and the spaces of up to 64 levels, so most indents are one copy.
template <Nesting nesting>
struct IndentText {
  static constexpr std::size_t break_size = Escapes<nesting>::line_break.size();
  static constexpr std::size_t spaces = 128;
  static constexpr std::array<char, break_size + spaces> text = [] {
    std::array<char, break_size + spaces> out{};
    for (std::size_t i = 0; i < break_size; ++i) out[i] = Escapes<nesting>::line_break[i];
    for (std::size_t i = break_size; i < out.size(); ++i) out[i] = ' ';
    return out;
  }();
};

template <Nesting nesting>
void put_indent(TextSink& sink, std::size_t level) {
  using Indent = IndentText<nesting>;
  // Nearly every indent is shallow: one copy of a fixed size, which is a few stores rather than
  // a call, with only the bytes it needs kept.
  constexpr std::size_t short_indent = 32;
  if (Indent::break_size + level * 2 <= short_indent) {
    char* at = sink.room(short_indent);
    std::memcpy(at, Indent::text.data(), short_indent);
    sink.commit(at + Indent::break_size + level * 2);
    return;
  }
  std::size_t left = level * 2;
  std::size_t first = left < Indent::spaces ? left : Indent::spaces;
  sink.put(Indent::text.data(), Indent::break_size + first);
  for (left -= first; left > 0;) {
    std::size_t n = left < Indent::spaces ? left : Indent::spaces;
    sink.put(Indent::text.data() + Indent::break_size, n);
    left -= n;
  }
}

template <Nesting nesting>
void put_pretty(TextSink& sink, const Value& value, std::size_t level) {
  switch (value.kind()) {
    case Value::Kind::string:
      put_literal<nesting>(sink, value.as_string(), value.is_plain_string());
      break;
    case Value::Kind::array: {
      ArrayView elements = value.as_array();
      if (elements.empty()) {
        sink.put("[]", 2);
        break;
      }
      sink.put('[');
      bool first = true;
      for (const Value& element : elements) {
        if (!first) sink.put(',');
        first = false;
        put_indent<nesting>(sink, level + 1);
        put_pretty<nesting>(sink, element, level + 1);
      }
      put_indent<nesting>(sink, level);
      sink.put(']');
      break;
    }
    case Value::Kind::object: {
      ObjectView members = value.as_object();
      if (members.empty()) {
        sink.put("{}", 2);
        break;
      }
      sink.put('{');
      bool first = true;
      for (const Member& member : members) {
        if (!first) sink.put(',');
        first = false;
        put_indent<nesting>(sink, level + 1);
        put_literal<nesting>(sink, member.name, value.has_plain_names());
        sink.put(": ", 2);
        put_pretty<nesting>(sink, member.value, level + 1);
      }
      put_indent<nesting>(sink, level);
      sink.put('}');
      break;
    }
    default:
      put_scalar(sink, value);
  }
}

// A string's pretty literal escaped once more: each quotation mark and backslash of the literal
// takes two bytes, so `"` and `\` grow by three, `\n` by two and `\u001f` by six, and the
// literal's own quotation marks take four.
std::size_t string_literal_in_literal_size(std::string_view text) {
  return escaped_size(text, 4, {3, 2, 6});
}

// How a size is worked out: exactly, or as a bound that needs no escaping and no float digits.
enum class Measure { exact, bound };

// A string's literal, quotation marks included: its bytes as they are when the reader found
// none that is escaped, otherwise at most "\u001f" (six bytes) a byte.
template <Measure measure>
std::size_t string_size(std::string_view text, bool plain) {
  if (plain) return text.size() + 2;
  if (measure == Measure::bound) return 6 * text.size() + 2;
  return literal_size(text);
}

template <Measure measure>
std::size_t string_in_literal_size(std::string_view text, bool plain) {
  // The literal's quotation marks take two bytes each.
  if (plain) return text.size() + 4;
  // At most "\\u001f" (seven bytes) a byte.
  if (measure == Measure::bound) return 7 * text.size() + 4;
  return string_literal_in_literal_size(text);
}

// `floats`, when given, keeps the texts the exact measure writes.
template <Measure measure>
std::size_t scalar_text_size(const Value& value, FloatTexts* floats) {
  char buffer[float_text_limit];
  switch (value.kind()) {
    case Value::Kind::null:
      return 4;
    case Value::Kind::boolean:
      return value.as_boolean() ? 4 : 5;
    case Value::Kind::unsigned_integer:
      // Small counts and flags are the most common numbers.
      return value.as_unsigned() < 10 ? 1 : decimal_digit_count(value.as_unsigned());
    case Value::Kind::signed_integer:
      // Only negative numbers take this form: a minus sign and the digits of the magnitude.
      return 1 + decimal_digit_count(0 - static_cast<std::uint64_t>(value.as_signed()));
    case Value::Kind::floating: {
      // What the reader told of the text, exact or at most; for other floats, the most any takes.
      const std::size_t told = value.float_text_size();
      if (value.float_text_size_is_exact()) return told;
      if (measure == Measure::bound) return told != 0 ? told : float_text_size_limit;
      const auto size = static_cast<std::size_t>(write_float(buffer, value.as_floating()) - buffer);
      if (floats != nullptr) floats->keep({buffer, size});
      return size;
    }
    default:
      return 0;
  }
}

// Follows put_pretty: a line break is "\n" (two bytes) once escaped, an indent two spaces a level.
template <Measure measure>
std::size_t pretty_literal_size(const Value& value, std::size_t level, FloatTexts* floats) {
  constexpr std::size_t line_break = 2;
  switch (value.kind()) {
    case Value::Kind::string:
      return string_in_literal_size<measure>(value.as_string(), value.is_plain_string());
    case Value::Kind::array: {
      ArrayView elements = value.as_array();
      if (elements.empty()) return 2;
      std::size_t size = 2 + (elements.size() - 1) + line_break + 2 * level;
      for (const Value& element : elements) {
        size +=
            line_break + 2 * (level + 1) + pretty_literal_size<measure>(element, level + 1, floats);
      }
      return size;
    }
    case Value::Kind::object: {
      ObjectView members = value.as_object();
      if (members.empty()) return 2;
      const bool plain_names = value.has_plain_names();
      std::size_t size = 2 + (members.size() - 1) + line_break + 2 * level;
      for (const Member& member : members) {
        size += line_break + 2 * (level + 1) +
                string_in_literal_size<measure>(member.name, plain_names) + 2 +
                pretty_literal_size<measure>(member.value, level + 1, floats);
      }
      return size;
    }
    default:
      return scalar_text_size<measure>(value, floats);
  }
}

// Follows put_compact.
template <Measure measure>
std::size_t compact_size(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::string:
      return string_size<measure>(value.as_string(), value.is_plain_string());
    case Value::Kind::array: {
      ArrayView elements = value.as_array();
      if (elements.empty()) return 2;
      std::size_t size = 2 + (elements.size() - 1);
      for (const Value& element : elements) size += compact_size<measure>(element);
      return size;
    }
    case Value::Kind::object: {
      ObjectView members = value.as_object();
      if (members.empty()) return 2;
      const bool plain_names = value.has_plain_names();
      std::size_t size = 2 + (members.size() - 1);
      for (const Member& member : members) {
        size += string_size<measure>(member.name, plain_names) + 1 +
                compact_size<measure>(member.value);
      }
      return size;
    }
    default:
      return scalar_text_size<measure>(value, nullptr);
  }
}

// Follows append_text_literal.
template <Measure measure>
std::size_t text_literal_size_of(const Value& value, FloatTexts* floats) {
  if (value.is_string()) return string_size<measure>(value.as_string(), value.is_plain_string());
  return 2 + pretty_literal_size<measure>(value, 0, floats);
}

}  // namespace

std::size_t string_literal_size(std::string_view text) {
  return literal_size(text);
}

std::size_t pretty_text_literal_size(const Value& value) {
  return pretty_literal_size<Measure::exact>(value, 0, nullptr);
}

std::size_t pretty_text_literal_size_bound(const Value& value) {
  return pretty_literal_size<Measure::bound>(value, 0, nullptr);
}

std::size_t text_literal_size(const Value& value, FloatTexts* floats) {
  return text_literal_size_of<Measure::exact>(value, floats);
}

std::size_t text_literal_size_bound(const Value& value) {
  return text_literal_size_of<Measure::bound>(value, nullptr);
}

std::size_t compact_text_size(const Value& value) {
  return compact_size<Measure::exact>(value);
}

std::size_t compact_text_size_bound(const Value& value) {
  return compact_size<Measure::bound>(value);
}

void append_string_literal(std::string& out, std::string_view text) {
  TextSink sink(out);
  put_string_literal(sink, text);
}

void append_float(std::string& out, double d) {
  char buffer[float_text_limit];
  out.append(buffer, write_float(buffer, d));
}

void append_compact_text(std::string& out, const Value& value) {
  TextSink sink(out);
  put_compact(sink, value);
}

std::string to_compact_text(const Value& value) {
  std::string out;
  out.reserve(128);
  append_compact_text(out, value);
  return out;
}

void append_pretty_text_literal(std::string& out, const Value& value) {
  TextSink sink(out);
  put_pretty<Nesting::in_literal>(sink, value, 0);
}

void append_text_literal(std::string& out, const Value& value, const TextDrain* drain,
                         const FloatTexts* floats) {
  TextSink sink(out, drain);
  sink.take_floats_from(floats);
  if (value.is_string()) {
    put_string_literal(sink, value.as_string(), value.is_plain_string());
    return;
  }
  sink.put('"');
  put_pretty<Nesting::in_literal>(sink, value, 0);
  sink.put('"');
}

std::string to_pretty_text(const Value& value) {
  std::string out;
  out.reserve(128);
  {
    TextSink sink(out);
    put_pretty<Nesting::plain>(sink, value, 0);
  }
  return out;
}

}  // namespace tessor::json
