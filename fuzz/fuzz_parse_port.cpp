// parse_port on arbitrary bytes: never crashes, and on UTF-8 text (what the port file must hold)
// accepts exactly a decimal number 0..65535, optionally after one "+", with Unicode white space
// around it. The expectation is worked out here independently of the parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/port_discovery.h"
#include "base/utf8.h"
#include "fuzz_checks.h"

namespace {

bool is_white_space_code(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence that starts with `lead` (valid text assumed).
std::size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

char32_t decode(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = sequence_length(static_cast<unsigned char>(text.front()));
    if (!is_white_space_code(decode(text.substr(0, n)))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t n = 1;
    while (n < text.size() && (static_cast<unsigned char>(text[text.size() - n]) & 0xC0) == 0x80)
      ++n;
    if (!is_white_space_code(decode(text.substr(text.size() - n)))) break;
    text.remove_suffix(n);
  }
  return text;
}

// The port that the text names, or -1.
long expected_port(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return -1;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
  }
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 5) return -1;
  long value = std::stol(std::string(text));
  return value <= 65535 ? value : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto port = tessor::backend::parse_port(text);
  if (!port) {
    const std::string& error = port.error();
    tessor::fuzz::require(error == "cannot parse integer from empty string" ||
                              error == "invalid digit found in string" ||
                              error == "number too large to fit in target type",
                          "parse_port fails with a number-parser text", error);
  }
  if (!tessor::is_valid_utf8(text)) return 0;
  long expected = expected_port(text);
  if (expected < 0) {
    tessor::fuzz::require(!port.ok(), "a text that names no port is refused", text);
  } else {
    tessor::fuzz::require(port.ok() && port.value() == expected, "a port text gives its number",
                          text);
  }
  return 0;
}
