// The reader's state, the small steps every part of it takes, and its stack of finished values.
// The parts (structure in reader.cpp; strings, numbers, the validator for skipped members and
// requests in the reader_*.inc files) are compiled as one unit by reader.cpp, with the reader's
// members defined inline: it keeps internal linkage and the compiler inlines across the parts as
// it did when they were one file (as separate units, canada.json took 10% more instructions).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The reader's stack of finished values. Unlike a std::vector, pushing is inlined where the value
// is made, so a number goes onto the stack as a few stores (its kind is known there) and only
// growing is a call. Past one chunk the values go into further chunks that never move: a stack of
// millions of values (a long array of small numbers) is written once instead of being copied at
// every doubling, whose fresh pages cost more than reading the values.
class ValueStack {
 public:
  ValueStack() = default;
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;
  ~ValueStack() {
    pop_to(0);
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      std::allocator<Value>().deallocate(chunks_[i], i == 0 ? first_capacity_ : chunk_size);
    }
  }

  std::size_t size() const { return start_ + static_cast<std::size_t>(top_ - begin_); }
  Value& back() { return top_[-1]; }
  Value& operator[](std::size_t index) {
    return chunks_[index >> chunk_shift][index & (chunk_size - 1)];
  }
  // The values from `base` on as one run, or nullptr when they straddle two chunks.
  Value* run_from(std::size_t base) { return base >= start_ ? begin_ + (base - start_) : nullptr; }

  template <class... Args>
  Value& emplace_back(Args&&... args) {
    if (top_ == limit_) grow();
    Value* slot = ::new (static_cast<void*>(top_)) Value(std::forward<Args>(args)...);
    ++top_;
    return *slot;
  }
  void push_back(Value&& value) { emplace_back(std::move(value)); }
  void pop_back() {
    (--top_)->~Value();
    if (top_ == begin_ && start_ > 0) retreat();
  }
  void pop_to(std::size_t size) {
    if (size <= start_ && start_ > 0) return pop_to_across_chunks(size);
    Value* stop = begin_ + (size - start_);
    while (top_ > stop) (--top_)->~Value();
  }

  // The values from `base` on, moved into one array allocated at its final size, and popped.
  Array take_from(std::size_t base) {
    if (base <= start_ && start_ > 0) return take_across_chunks(base);
    Value* run = begin_ + (base - start_);
    Array elements(std::make_move_iterator(run), std::make_move_iterator(top_));
    // A moved-from value is null and owns nothing, so its destructor would do nothing: the
    // slots are simply reused.
    top_ = run;
    return elements;
  }

 private:
  static constexpr std::size_t chunk_shift = 12;
  static constexpr std::size_t chunk_size = std::size_t{1} << chunk_shift;  // 160 KiB of values

  // The first chunk grows by doubling up to chunk_size (a small text needs no more); then each
  // further chunk has chunk_size values, so a value's chunk is its index shifted.
  [[gnu::noinline]] void grow() {
    std::allocator<Value> allocator;
    if (chunks_.empty() || (start_ == 0 && first_capacity_ < chunk_size)) {
      std::size_t capacity = chunks_.empty() ? 64 : first_capacity_ * 2;
      Value* fresh = allocator.allocate(capacity);
      std::size_t count = static_cast<std::size_t>(top_ - begin_);
      for (std::size_t i = 0; i < count; ++i) {
        ::new (static_cast<void*>(fresh + i)) Value(std::move(begin_[i]));
        begin_[i].~Value();
      }
      if (chunks_.empty()) {
        chunks_.push_back(fresh);
      } else {
        allocator.deallocate(chunks_[0], first_capacity_);
        chunks_[0] = fresh;
      }
      first_capacity_ = capacity;
      begin_ = fresh;
      top_ = fresh + count;
      limit_ = fresh + capacity;
      return;
    }
    start_ += chunk_size;
    std::size_t chunk = start_ >> chunk_shift;
    if (chunk == chunks_.size()) chunks_.push_back(allocator.allocate(chunk_size));
    begin_ = top_ = chunks_[chunk];
    limit_ = begin_ + chunk_size;
  }

  [[gnu::noinline]] void pop_to_across_chunks(std::size_t size) {
    while (true) {
      std::size_t first = start_;
      Value* stop = begin_ + (size > first ? size - first : 0);
      while (top_ > stop) (--top_)->~Value();
      if (top_ == begin_ && start_ > 0) retreat();
      if (size >= first) return;
    }
  }

  [[gnu::noinline]] Array take_across_chunks(std::size_t base) {
    std::size_t end = size();
    Array elements;
    elements.reserve(end - base);
    for (std::size_t index = base; index < end;) {
      Value* chunk = chunks_[index >> chunk_shift];
      std::size_t from = index & (chunk_size - 1);
      std::size_t to = std::min(chunk_size, from + (end - index));
      elements.insert(elements.end(), std::make_move_iterator(chunk + from),
                      std::make_move_iterator(chunk + to));
      index += to - from;
    }
    pop_to_across_chunks(base);
    return elements;
  }

  // Keeps the last value in the current chunk: back() is then always top_[-1].
  [[gnu::noinline]] void retreat() {
    start_ -= chunk_size;
    begin_ = chunks_[start_ >> chunk_shift];
    top_ = limit_ = begin_ + chunk_size;
  }

  std::vector<Value*> chunks_;  // kept until the reader ends, for the next values
  std::size_t first_capacity_ = 0;
  std::size_t start_ = 0;  // the index of begin_, in the chunk that holds the last value
  Value* begin_ = nullptr;
  Value* top_ = nullptr;
  Value* limit_ = nullptr;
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

  // The message with the line and column of the error position.
  Failure take_failure();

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
  bool parse_value(Value& out, int depth);
  bool parse_scalar(Value& out);
  bool push_value(int depth);
  bool push_scalar();
  bool push_array(int depth);
  bool push_object(int depth);
  std::vector<Member> take_members(std::size_t name_base, Value* values, std::size_t count);
  [[gnu::noinline]] Value* gather_values(std::size_t value_base, std::size_t count);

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
  bool parse_escape(std::string& out);
  bool parse_hex4(char32_t& unit);
  std::size_t raw_string_length(const char* p) const;
  // Out of line: it runs once per long string, and the loop in parse_string_body stays small.
  [[gnu::noinline]] void reserve_rest_of_string(std::string& out) const;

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
  // Elements and members of the containers being read, moved out once each closes, so every
  // array and object is allocated once at its final size.
  ValueStack value_stack_;
  std::vector<std::string> name_stack_;
  std::vector<std::uint32_t> order_;  // scratch for sorting one object's members
  std::vector<Value> gathered_;       // scratch for the values of an object across two chunks
};

}  // namespace
}  // namespace tessor::json
