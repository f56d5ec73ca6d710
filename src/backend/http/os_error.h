// The text of an error the operating system reports, in the form the bridge shows its users:
// the system's message followed by " (os error N)".
#pragma once

#include <string>

namespace tessor::backend::http {

// "Connection refused (os error 111)".
std::string os_error_text(int code);

// "io: Connection refused (os error 111)", the client's text for a failed socket operation.
std::string io_error_text(int code);

}  // namespace tessor::backend::http
