// The system's text from FormatMessageW (no inserts), in UTF-8 without the trailing line break.
#include <windows.h>

#include "platform/os_error.h"
#include "platform/text_windows.h"

namespace tessor::platform {

std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buffer`, hence
  // the cast. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are passed.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view message(buffer != nullptr ? buffer : L"", length);
  // A text "Access is denied.\r\n" for code 5 ends up as "Access is denied. (os error 5)".
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.remove_suffix(1);
  }
  std::string text = to_utf8(message).value_or(std::string());
  // Freed only after the conversion, because `message` points into this buffer.
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "Unknown error";
  return text + " (os error " + std::to_string(code) + ")";
}

int last_os_error() {
  return static_cast<int>(GetLastError());
}

}  // namespace tessor::platform
