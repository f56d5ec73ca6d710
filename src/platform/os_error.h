// The operating system's message for an error, in the form the program shows its users.
#pragma once

#include <string>

namespace tessor::platform {

// The system's message for `code` followed by " (os error " + code + ")": an errno value on
// POSIX, a Windows error code (GetLastError or WSAGetLastError) on Windows.
std::string os_error_text(int code);

// The code of the last failed system call of this thread (errno, or GetLastError).
int last_os_error();

}  // namespace tessor::platform
