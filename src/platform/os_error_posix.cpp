// Through strerror_r, whichever of its two forms the C library provides.
#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace tessor::platform {
namespace {

// The XSI form returns a status and fills the buffer; the GNU form returns the message.
[[maybe_unused]] const char* message_of(int status, const char* buffer) {
  return status == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* message_of(const char* message, const char*) {
  return message;
}

}  // namespace

std::string os_error_text(int code) {
  char buffer[256] = {};
  const char* message = message_of(strerror_r(code, buffer, sizeof buffer), buffer);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

int last_os_error() {
  return errno;
}

}  // namespace tessor::platform
