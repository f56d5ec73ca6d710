// parse_value on long texts, with every property of value_checks.h: strings, arrays, objects and
// numbers far longer than a short input can hold, and nesting up to and past the reader's limit.
// A long text is grown from a short input, so mutations stay cheap and each run's cost is the
// reading and checking of the text alone.
//
// Input: byte 0 picks how often the two repeated parts are repeated (up to 2^16 times, the text
// at most 1 MiB, past the reader's and the writer's chunks); the rest is five parts split at NUL
// bytes (which no JSON text holds outside a string, where they are invalid anyway): start,
// repeated, middle, repeated, end. A missing part is empty; a NUL byte past the fourth is kept in
// the end part. "[" NUL "[" NUL "0" NUL "]" NUL
// "" with 127 repeats nests arrays to the limit; "[" NUL "1.5e3," NUL "0" NUL "" NUL "]" makes
// a long array of floats.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "value_checks.h"

namespace {

constexpr std::size_t longest_text = 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Counts near the nesting limit are as likely as the long ones.
  const std::uint8_t pick = data[0];
  const std::size_t repeats =
      pick < 128 ? pick : std::size_t{1} << (pick % 17);  // 0..127, or 1..2^16
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::array<std::string_view, 5> parts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::size_t end = i + 1 < parts.size() ? rest.find('\0') : std::string_view::npos;
    parts[i] = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const std::size_t grown = repeats * (parts[1].size() + parts[3].size());
  if (grown > longest_text) return 0;
  static std::string text;
  text.clear();
  text.reserve(grown + parts[0].size() + parts[2].size() + parts[4].size());
  text.append(parts[0]);
  for (std::size_t i = 0; i < repeats; ++i) text.append(parts[1]);
  text.append(parts[2]);
  for (std::size_t i = 0; i < repeats; ++i) text.append(parts[3]);
  text.append(parts[4]);
  tessor::fuzz::check_value_text(text);
  return 0;
}
