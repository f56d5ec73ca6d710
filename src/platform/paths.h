// File-system paths as UTF-8 text, joined with the system's separator.
#pragma once

#include <string>
#include <string_view>

namespace tessor::platform {

// '\\' on Windows (where '/' also ends a folder name), '/' elsewhere.
extern const char path_separator;

// Appends `name` after the separator (a backslash on Windows, a slash elsewhere). No separator
// is added to an empty path or to one that already ends in a separator.
void join_path(std::string& path, std::string_view name);

}  // namespace tessor::platform
