// Files named by UTF-8 paths: bounded reads of regular files, and the few writes the stand-in
// application makes (its data folder and its port file).
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace tessor::platform {

// The whole content of a regular file of at most `limit` bytes. What could block or never end
// fails without waiting (a FIFO is opened without blocking): a device or a FIFO with "not a
// regular file", a longer file with "longer than N bytes". Anything else that cannot be read,
// a folder included, fails with the operating system's error text.
Result<std::string> read_regular_file(const std::string& path, std::size_t limit);

// Creates the folder and any missing parents (private to the user where the system allows).
Result<bool> make_folders(const std::string& folder);

// Replaces the file's content at once: a reader sees the old file or the new one, never a part.
Result<bool> replace_file(const std::string& path, const std::string& content);

// Removes the file; a file that is already gone is not a failure.
void remove_file(const std::string& path);

// This process's id, for names of temporary files.
unsigned long process_id();

}  // namespace tessor::platform
