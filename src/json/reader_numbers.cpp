// The reader's numbers: the grammar checked while the digits are gathered, the common forms
// converted exactly without a second pass, the rest by std::from_chars or the decimal converter.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "json/decimal_float.h"
#include "json/reader_core.h"

namespace tessor::json::reader_detail {
namespace {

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

}  // namespace

// Validates the number's grammar and leaves p_ after it. Reports whether it has a fraction or
// an exponent.
bool Reader::scan_number(bool& is_integer) {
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
const char* Reader::read_digits(const char* p, std::uint64_t& mantissa) const {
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

bool Reader::push_number() {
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
bool Reader::push_number_slowly(const char* start, bool is_integer, bool negative) {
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
bool Reader::magnitude_is_large(const char* start, const char* end) {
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

}  // namespace tessor::json::reader_detail
