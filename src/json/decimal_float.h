// Decimal to binary64 conversion for the JSON reader: w × 10^q correctly rounded (to nearest,
// ties to even) in one or two 64×64-bit multiplications, by the Eisel-Lemire method with a table
// of 128-bit powers of five. A conversion through the C library takes several times longer, and
// number-heavy texts spend most of their reading time here.
#pragma once

#include <cstdint>

namespace tessor::json {

// w × 10^q for a w of at most 19 decimal digits. Too small a value gives 0.0, too large a value
// gives infinity (which the reader refuses as out of range).
double decimal_to_double(std::uint64_t w, std::int64_t q);

}  // namespace tessor::json
