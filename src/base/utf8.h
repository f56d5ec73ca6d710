// UTF-8 checks shared by the line loop, the port file and the HTTP reply reader.
#pragma once

#include <string>
#include <string_view>

namespace tessor {

bool is_valid_utf8(std::string_view bytes);

// Copies `bytes`, replacing each maximal invalid sequence with U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

// Removes characters of the Unicode White_Space set from both ends of valid UTF-8 text.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace tessor
