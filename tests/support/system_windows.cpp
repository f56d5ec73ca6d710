#include <io.h>
#include <windows.h>

#include <string>

#include "support/system.h"

namespace tessor::test {

bool on_windows() {
  return true;
}

int broken_pipe_signal() {
  return 0;
}

bool make_fifo(const std::string&) {
  return false;
}

std::optional<std::string> endless_device() {
  return std::nullopt;
}

void set_invalid_unicode_variable(const char* name) {
  std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  SetEnvironmentVariableW(wide_name.c_str(), L"C:\\h\xD800");
}

bool make_nonblocking_pipe(int&, int&) {
  return false;
}

void close_descriptor(int fd) {
  ::_close(fd);
}

}  // namespace tessor::test
