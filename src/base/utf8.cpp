// UTF-8 validation with an ASCII fast path, lossy repair, and White_Space trimming.
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace tessor {
namespace {

// Length of the valid sequence starting at p (1..4), or 0 when it is not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF are rejected).
std::size_t valid_sequence_length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 2) return 0;
    unsigned char c1 = p[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 2) return 0;
    unsigned char c1 = p[1];
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Length of the longest prefix of an invalid sequence that could have started a valid one, so
// that each maximal invalid subpart becomes one U+FFFD (the usual "substitution of maximal
// subparts" practice).
std::size_t invalid_prefix_length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i <= need && p + i < end; ++i) {
    unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
  }
  return i;
}

bool all_ascii(const unsigned char* p, std::size_t n) {
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= p[i];
  return (acc & 0x8080808080808080ULL) == 0;
}

// Decodes the character at p of valid UTF-8; stores its length.
char32_t decode(const unsigned char* p, std::size_t& length) {
  unsigned char c = p[0];
  if (c < 0x80) {
    length = 1;
    return c;
  }
  if (c < 0xE0) {
    length = 2;
    return (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c < 0xF0) {
    length = 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  length = 4;
  return (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
         (p[3] & 0x3F);
}

// Whether the sequence that `lead` starts (as decode reads it) lies within `available` bytes.
bool sequence_fits(unsigned char lead, std::size_t available) {
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return length <= available;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto end = p + bytes.size();
  while (p < end) {
    // Skip ASCII in blocks; most of what crosses the bridge is ASCII.
    while (end - p >= 16 && all_ascii(p, 16)) p += 16;
    if (p == end) break;
    std::size_t n = valid_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto begin = reinterpret_cast<const unsigned char*>(bytes.data());
  auto p = begin;
  auto end = p + bytes.size();
  auto clean_start = p;
  while (p < end) {
    std::size_t n = valid_sequence_length(p, end);
    if (n != 0) {
      p += n;
      continue;
    }
    out.append(reinterpret_cast<const char*>(clean_start),
               static_cast<std::size_t>(p - clean_start));
    out.append("\xEF\xBF\xBD");
    p += invalid_prefix_length(p, end);
    clean_start = p;
  }
  out.append(reinterpret_cast<const char*>(clean_start), static_cast<std::size_t>(p - clean_start));
  return out;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0, end = text.size();
  // A sequence cut short by the end of the text is not white space (and is not read past).
  while (begin < end && sequence_fits(p[begin], end - begin)) {
    std::size_t length = 0;
    if (!is_white_space(decode(p + begin, length))) break;
    begin += length;
  }
  while (end > begin) {
    // Step back to the first byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && (p[start] & 0xC0) == 0x80) --start;
    if (!sequence_fits(p[start], end - start)) break;
    std::size_t length = 0;
    if (!is_white_space(decode(p + start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tessor
