// The reader's state, the small steps every part of it takes, and its stack of finished values.
// The parts (structure in reader.cpp; strings, numbers, the validator for skipped members and
// requests in the reader_*.inc files) are compiled as one unit by reader.cpp, with the reader's
// members defined inline: it keeps internal linkage and the compiler inlines across the parts as
// it did when they were one file (as separate units, canada.json took 10% more instructions).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/attributes.h"
#include "base/result.h"
#include "json/rpc.h"
#include "json/scan.h"
#include "json/value.h"

namespace tessor::json {
namespace {

// At most this many arrays and objects may be open at once.
constexpr int nesting_limit = 127;

// Strings from this size on are measured before they are built (a 10 MiB tool reply is one).
constexpr std::size_t large_string_size = 64 * 1024;

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Arrays of at least this many values take over the stack's memory as their own when they close
// (a long array of small numbers), instead of being copied out of it.
constexpr std::size_t handover_size = std::size_t{1} << 16;

// The reader's stack of finished values: one buffer of trivially copyable values, taken from the
// blocks the thread's documents released and grown with realloc (which moves a large buffer by
// remapping its pages, not by copying them). Pushing is inlined where the value is made, so a
// number goes onto the stack as a few stores.
class ValueStack {
 public:
  ValueStack() = default;
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;
  ~ValueStack() {
    if (buffer_ != nullptr) Arena::recycle(buffer_, header + capacity() * sizeof(Value));
  }

  std::size_t size() const { return static_cast<std::size_t>(top_ - begin_); }
  Value& back() { return top_[-1]; }
  Value* at(std::size_t index) { return begin_ + index; }

  void push_back(Value value) {
    if (top_ == limit_) grow();
    *top_++ = value;
  }
  void pop_back() { --top_; }
  void pop_to(std::size_t size) { top_ = begin_ + size; }

  // The values from `base` on as an array in `document`, popped. A long run at the top of a
  // short stack keeps its place: the stack's buffer becomes a block of the document and the
  // values below the run move to a fresh buffer, so the run is neither copied nor held twice.
  Value take_array(std::size_t base, Document& document) {
    std::size_t count = size() - base;
    if (count >= handover_size && base <= count / 4) return hand_over(base, document);
    Value array = document.array({begin_ + base, count});
    pop_to(base);
    return array;
  }

 private:
  // Room for what the arena keeps in each block, in front of the values.
  static constexpr std::size_t header = Arena::block_header;
  static_assert(header % alignof(Value) == 0);

  std::size_t capacity() const { return static_cast<std::size_t>(limit_ - begin_); }

  TESSOR_NOINLINE void grow() {
    std::size_t used = size();
    std::size_t bytes = 0;
    void* fresh = nullptr;
    if (buffer_ == nullptr) {
      fresh = Arena::reuse_or_allocate(header + 4096 * sizeof(Value), bytes);
    } else {
      bytes = header + used * 2 * sizeof(Value);
      fresh = std::realloc(buffer_, bytes);
      if (fresh == nullptr) throw std::bad_alloc();
    }
    buffer_ = fresh;
    begin_ = reinterpret_cast<Value*>(static_cast<char*>(fresh) + header);
    top_ = begin_ + used;
    limit_ = begin_ + (bytes - header) / sizeof(Value);
  }

  TESSOR_NOINLINE Value hand_over(std::size_t base, Document& document) {
    std::size_t count = size() - base;
    std::size_t bytes = 0;
    void* fresh = Arena::reuse_or_allocate(
        header + std::max<std::size_t>(4096, base * 2) * sizeof(Value), bytes);
    auto* fresh_begin = reinterpret_cast<Value*>(static_cast<char*>(fresh) + header);
    std::memcpy(static_cast<void*>(fresh_begin), begin_, base * sizeof(Value));
    // Gives back the unused end of the buffer; shrinking keeps its place.
    std::size_t kept_bytes = header + (base + count) * sizeof(Value);
    void* kept = std::realloc(buffer_, kept_bytes);
    if (kept == nullptr) {
      kept = buffer_;
      kept_bytes = header + capacity() * sizeof(Value);
    }
    document.arena().adopt_block(kept, kept_bytes);
    auto* elements = reinterpret_cast<Value*>(static_cast<char*>(kept) + header) + base;
    buffer_ = fresh;
    begin_ = fresh_begin;
    top_ = begin_ + base;
    limit_ = begin_ + (bytes - header) / sizeof(Value);
    return Value::viewing_elements({elements, count});
  }

  void* buffer_ = nullptr;
  Value* begin_ = nullptr;
  Value* top_ = nullptr;
  Value* limit_ = nullptr;
};

class Reader {
 public:
  // Strings and containers go into `document`. With `writable` (the text itself, which the
  // document keeps), strings are viewed in the text, those with escapes decoded where they stand.
  Reader(std::string_view text, Document& document, char* writable = nullptr)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        document_(document),
        writable_(writable) {}

  bool read_whole_value() {
    Value value;
    if (!skip_white_space_expecting_value() || !parse_value(value, 0) || !expect_end()) {
      return false;
    }
    document_.set_root(value);
    return true;
  }

  bool read_request(JsonRpcRequest& request);

  // The message with the line and column of the error position.
  Failure take_failure();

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
  // one piece when it closes. So each array and object is placed once at its final size.

  // `depth` counts the arrays and objects already open around this value. p_ is at the value's
  // first character (white space skipped, not at the end).
  bool parse_value(Value& out, int depth);
  bool parse_scalar(Value& out);
  bool push_value(int depth);
  bool push_scalar();
  bool push_array(int depth);
  bool push_object(int depth);
  Value take_members(std::size_t name_base, const Value* values, std::size_t count,
                     bool plain_names);
  // A string's text as the document keeps it: viewed in the source, or copied.
  std::string_view keep_plain(const char* begin, const char* end) {
    std::string_view text(begin, static_cast<std::size_t>(end - begin));
    return writable_ != nullptr ? text : document_.string(text).as_string();
  }
  // A string read at p_ (just past its opening quotation mark), escapes resolved; `plain` when
  // none of its bytes is escaped when written (then the writers size it without a scan).
  bool read_string(std::string_view& out, bool& plain);
  TESSOR_NOINLINE bool read_escaped_string(std::string_view& out);
  bool decode_in_place(std::string_view& out);
  // Counts the line feeds before `position` into counted_lines_ and counted_line_start_.
  void count_lines_to(std::size_t position);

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

  bool expect_colon() {
    skip_white_space();
    if (at_end()) return fail_here("EOF while parsing an object");
    if (*p_ != ':') return fail_here("expected `:`");
    ++p_;
    return true;
  }

  // --- strings (reader_strings.cpp) -----------------------------------------------------------
  // For a string without escapes (most of them), its closing quotation mark; otherwise nullptr,
  // and parse_string_body reads it. p_ is just past the opening quotation mark.
  const char* plain_string_end() const {
    const char* special = find_string_special(p_, end_);
    return special < end_ && *special == '"' ? special : nullptr;
  }
  // p_ is just past the opening quotation mark. Appends the text with escapes resolved.
  bool parse_string_body(std::string& out);
  // Sets escaped_byte_ when the escape's text is a byte that is escaped when written.
  bool parse_escape(char* out, std::size_t& size);
  bool parse_hex4(char32_t& unit);
  std::size_t raw_string_length(const char* p) const;
  // Out of line: it runs once per long string, and the loop in parse_string_body stays small.
  TESSOR_NOINLINE void reserve_rest_of_string(std::string& out) const;

  // --- numbers (reader_numbers.cpp) -----------------------------------------------------------
  bool scan_number(bool& is_integer);
  const char* read_digits(const char* p, std::uint64_t& mantissa) const;
  bool push_number();
  bool push_number_slowly(const char* start, bool is_integer, bool negative);
  static bool magnitude_is_large(const char* start, const char* end);

  // --- skipping (reader_skip.cpp) -------------------------------------------------------------
  bool skip_value();
  bool skip_member_name();
  bool skip_string_body();

  // --- request members (reader_request.cpp) ---------------------------------------------------
  bool parse_string_member(std::string& out);
  bool reject_wrong_kind(std::string_view wanted);
  bool read_request_object(JsonRpcRequest& request);
  bool read_request_array(JsonRpcRequest& request);

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_message_;
  std::size_t error_position_ = 0;
  Document& document_;
  char* writable_;
  // Line numbers of the text before counted_to_, which in-place decoding may have changed.
  std::size_t counted_to_ = 0;
  std::size_t counted_lines_ = 1;
  std::size_t counted_line_start_ = 0;
  // Elements and members of the containers being read, taken off once each closes, so every
  // array and object is placed once at its final size.
  ValueStack value_stack_;
  std::vector<std::string_view> name_stack_;
  // How many names on name_stack_ hold a byte that is escaped when written.
  std::size_t escaped_names_ = 0;
  // Set by parse_escape for such a byte; read_string clears it first.
  bool escaped_byte_ = false;
  std::vector<std::uint32_t> order_;  // scratch for sorting one object's members
  std::string escaped_;               // scratch for a string with escapes
};

}  // namespace
}  // namespace tessor::json
