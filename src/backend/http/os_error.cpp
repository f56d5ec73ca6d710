// Operating-system error texts through strerror_r, whichever of its two forms the C library
// provides.
#include "backend/http/os_error.h"

#include <cstring>

namespace tessor::backend::http {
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

std::string io_error_text(int code) {
  return "io: " + os_error_text(code);
}

}  // namespace tessor::backend::http
