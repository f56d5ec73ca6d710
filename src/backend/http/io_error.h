// The HTTP client's text for a failed socket operation: "io: " + the operating system's
// message + " (os error N)".
#pragma once

#include <string>

namespace tessor::backend::http {

// "io: Connection refused (os error 111)".
std::string io_error_text(int code);

}  // namespace tessor::backend::http
