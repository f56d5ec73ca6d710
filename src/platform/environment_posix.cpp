/*
 * Reads and changes the process environment through the C library, passing on only values that are
 * valid UTF-8.
 */
#include <cstdlib>

#include "base/utf8.h"
#include "platform/environment.h"

namespace tessor::platform {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  // Returned as a copy, since a later setenv or unsetenv may invalidate the pointer from getenv.
  return std::string(value);
}

void set_environment_variable(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace tessor::platform
