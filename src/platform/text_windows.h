// UTF-8 and UTF-16 for the Windows sources of the platform layer: the system's wide-character
// calls take and give UTF-16, the program works in UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessor::platform {

// Invalid UTF-8 becomes U+FFFD (the program's own texts are always valid).
std::wstring to_utf16(std::string_view text);
// nullopt when the text holds an unpaired surrogate.
std::optional<std::string> to_utf8(std::wstring_view text);

}  // namespace tessor::platform
