/*
 * Reads and sets variables through the UTF-16 calls, converting names and values on the way in and
 * out.
 */
#include <windows.h>

#include "platform/environment.h"
#include "platform/text_windows.h"

namespace tessor::platform {

std::optional<std::string> environment_variable(const char* name) {
  std::wstring wide_name = to_utf16(name);
  std::wstring value(64, L'\0');
  while (true) {
    // A length of 0 means an absent variable or an empty value; only the error code tells them
    // apart, so a stale one is cleared first.
    SetLastError(ERROR_SUCCESS);
    DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // A length that fits leaves out the NUL: 63 characters fit the first buffer, while 64 give 65
    // and a second round.
    if (length < value.size()) {
      value.resize(length);
      return to_utf8(value);
    }
    value.resize(length);  // the size needed, with the terminating NUL
  }
}

void set_environment_variable(const char* name, const std::optional<std::string>& value) {
  std::wstring wide_name = to_utf16(name);
  SetEnvironmentVariableW(wide_name.c_str(), value ? to_utf16(*value).c_str() : nullptr);
}

}  // namespace tessor::platform
