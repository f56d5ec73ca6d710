/*
 * Puts the client's "io: " prefix before the platform's error text.
 */
#include "backend/http/io_error.h"

#include "platform/os_error.h"

namespace tessor::backend::http {

std::string io_error_text(int code) {
  return "io: " + platform::os_error_text(code);
}

}  // namespace tessor::backend::http
