// UTF-8 and UTF-16 for the Windows sources of the platform layer: the system's wide-character
// calls take and give UTF-16, the program works in UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessor::platform {

// Invalid UTF-8 becomes U+FFFD (the program's own texts are always valid).
std::wstring to_utf16(std::string_view text);
// nullopt when the text holds an unpaired surrogate.
std::optional<std::string> to_utf8(std::wstring_view text);

// UTF-16 that arrives in pieces (the reads of a console) to UTF-8. A high surrogate at the end of
// one piece is kept for the start of the next; an unpaired surrogate becomes U+FFFD.
class Utf16Pieces {
 public:
  // The most bytes `convert` writes for a piece of `size` units.
  static constexpr std::size_t most_bytes(std::size_t size) { return 3 * (size + 1); }
  // Writes the UTF-8 form of `piece`, after what was kept from the last one, to `out`, which
  // holds most_bytes(piece.size()); the count written.
  std::size_t convert(std::wstring_view piece, char* out);

 private:
  char16_t kept_ = 0;  // a high surrogate, or 0
};

}  // namespace tessor::platform
