// decimal_to_double against the standard library's correctly rounded conversion: the edges of
// the float range, exact ties, and a deterministic spread of random mantissas and exponents.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "json/decimal_float.h"

namespace tessor::json {
namespace {

// What std::from_chars makes of w × 10^q: the value, 0 below the range, infinity above it.
double reference(std::uint64_t w, std::int64_t q) {
  std::string text = std::to_string(w) + "e" + std::to_string(q);
  double d = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (error == std::errc::result_out_of_range) {
    // The library reports both ends this way; the digits' magnitude tells them apart.
    return static_cast<double>(text.find('e')) + static_cast<double>(q) > 0
               ? std::numeric_limits<double>::infinity()
               : 0.0;
  }
  return d;
}

std::uint64_t bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

TEST(DecimalToDouble, EdgesOfTheRangeAndTies) {
  struct Row {
    std::uint64_t w;
    std::int64_t q;
  };
  const Row rows[] = {
      {1, 0},
      {17976931348623157, 292},   // the largest double
      {17976931348623158, 292},   // rounds down to it
      {17976931348623159, 292},   // overflows
      {22250738585072014, -324},  // the smallest normal
      {22250738585072011, -324},  // just below: subnormal
      {49406564584124654, -340},  // the smallest subnormal
      {24703282292062327, -340},  // just below half of it: zero
      {24703282292062328, -340},  // just above half of it: the smallest subnormal
      {9007199254740993, 0},      // 2^53 + 1, a tie: to even (down)
      {9007199254740995, 0},      // 2^53 + 3, a tie: to even (up)
      {18446744073709551615u, 0},
      {9999999999999999999u, -308},
      {1, -342},
      {1, 308},
      {10000000000000000000u, -19},
      {123456789012345678, -340},
      {3, -1},
      {7, 22},
      {7, 23},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(bits(decimal_to_double(row.w, row.q)), bits(reference(row.w, row.q)))
        << row.w << "e" << row.q;
  }
  EXPECT_EQ(decimal_to_double(0, 5), 0.0);
  EXPECT_EQ(decimal_to_double(5, -400), 0.0);
  EXPECT_TRUE(std::isinf(decimal_to_double(1, 400)));
}

TEST(DecimalToDouble, AgreesWithTheLibraryOnRandomDecimals) {
  std::mt19937_64 random(20261215);
  int mismatches = 0;
  for (int i = 0; i < 200000 && mismatches < 10; ++i) {
    int digits = 1 + static_cast<int>(random() % 19);
    std::uint64_t limit = 1;
    for (int k = 0; k < digits; ++k) limit *= 10;
    std::uint64_t w = 1 + random() % (limit - 1);
    std::int64_t q = static_cast<std::int64_t>(random() % 680) - 360;
    if (bits(decimal_to_double(w, q)) != bits(reference(w, q))) {
      ADD_FAILURE() << w << "e" << q;
      ++mismatches;
    }
  }
}

}  // namespace
}  // namespace tessor::json
