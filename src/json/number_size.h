// How many bytes numbers take as the writer writes them, worked out without writing them: the
// digits of an integer, and the layout of a float's shortest round-trip digits. The reader gives
// each float it reads the size its text will take, from the digits it read.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace tessor::json {

// The most bytes a float's text takes: a sign, 17 digits and a point with an exponent of
// "e-324", or "0." and four zeros before them.
inline constexpr std::size_t float_text_size_limit = 24;

// The decimal digits of `n` (1 for 0), from its bit width and one comparison.
inline std::size_t decimal_digit_count(std::uint64_t n) {
  static constexpr std::uint64_t powers_of_ten[] = {
      1ULL,
      10ULL,
      100ULL,
      1000ULL,
      10000ULL,
      100000ULL,
      1000000ULL,
      10000000ULL,
      100000000ULL,
      1000000000ULL,
      10000000000ULL,
      100000000000ULL,
      1000000000000ULL,
      10000000000000ULL,
      100000000000000ULL,
      1000000000000000ULL,
      10000000000000000ULL,
      100000000000000000ULL,
      1000000000000000000ULL,
      10000000000000000000ULL,
  };
  n |= 1;
  // floor(bit width × log10(2)) is the digit count or one less.
  std::size_t guess = (static_cast<std::size_t>(std::bit_width(n)) * 1233) >> 12;
  return guess + (n >= powers_of_ten[guess] ? 1 : 0);
}

// The bytes of a float's text without its sign, for `digits` significant digits (at least one)
// of which the first stands at decimal exponent `exponent`: plain notation for exponents -5..15
// ("0.00123", "12.5", "100.0"), exponent notation otherwise ("1.5e+16", "5e-324").
constexpr std::size_t float_layout_size(long long exponent, std::size_t digits) {
  if (exponent >= -5 && exponent <= 15) {
    // "0.", the zeros after the point, the digits.
    if (exponent < 0) return 2 + static_cast<std::size_t>(-exponent - 1) + digits;
    const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    // The integer part padded with zeros and ".0", or the digits with a point among them.
    return digits <= integer_digits ? integer_digits + 2 : digits + 1;
  }
  const long long magnitude = exponent < 0 ? -exponent : exponent;
  const std::size_t exponent_digits = magnitude >= 100 ? 3 : magnitude >= 10 ? 2 : 1;
  // The first digit, the point and the others, "e", the exponent's sign and digits.
  return (digits > 1 ? digits + 1 : 1) + 2 + exponent_digits;
}

struct FloatTextSize {
  std::size_t size;
  bool exact;
  // For an exact size but zero's: the digits that are written (no trailing zeros), and the
  // decimal exponent of the first.
  unsigned digits = 0;
  int first = 0;
};

// The size of the text the writer gives the float read from `mantissa` × 10^`exponent` (the
// mantissa's digits as read, at most 19 of them, `digits` of them from the first that is not
// zero, and the sign). A mantissa of up to 15
// significant digits of a normal float comes back as those digits, so its size is exact; longer
// ones come back as at most 17 digits, whose first may stand one place off (rounding can carry
// into a new first digit or, below the normal range, drop to a shorter text). Runs for every
// float read, so the common cases take a few steps.
inline FloatTextSize read_float_text_size(bool negative, std::uint64_t mantissa, std::size_t digits,
                                          long long exponent) {
  const std::size_t sign = negative ? 1 : 0;
  if (mantissa == 0) return {sign + 3, true};  // "0.0" or "-0.0"
  // The decimal exponent of the first digit, whatever trailing zeros there are.
  const long long first = exponent + static_cast<long long>(digits) - 1;
  if (digits <= 15 && first >= -307) {
    // Trailing zeros are not written.
    while (mantissa % 10 == 0) {
      mantissa /= 10;
      --digits;
    }
    return {sign + float_layout_size(first, digits), true, static_cast<unsigned>(digits),
            static_cast<int>(first)};
  }
  // The most over the three places the first digit can take.
  const std::size_t most_digits = digits < 17 ? digits : 17;
  if (first >= 1 && first <= 14) {
    // Plain notation at each: the integer digits with ".0", or the digits with a point.
    const auto padded = static_cast<std::size_t>(first) + 4;
    return {sign + (padded > most_digits + 1 ? padded : most_digits + 1), false};
  }
  if (first >= -4 && first < 0) {
    // "0.", zeros and the digits, with one zero more for the place below.
    return {sign + most_digits + static_cast<std::size_t>(2 - first), false};
  }
  std::size_t size = 0;
  for (long long e = first - 1; e <= first + 1; ++e) {
    const std::size_t at = float_layout_size(e, most_digits);
    if (at > size) size = at;
  }
  // A value too small for a float is read as zero, whose "0.0" is shorter than any of these.
  return {sign + size, false};
}

}  // namespace tessor::json
