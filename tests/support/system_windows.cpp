#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "support/system.h"

namespace tessor::test {

bool on_windows() {
  return true;
}

namespace {

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

std::optional<std::string> why_children_cannot_be_asked_to_stop() {
  // A Ctrl-Break event reaches only processes attached to the sender's console.
  if (GetConsoleWindow() == nullptr) {
    return "a Ctrl-Break event needs a console shared with the child, and this test run has none "
           "(CTest pipes, wine without a terminal)";
  }
  return std::nullopt;
}

std::optional<std::string> why_resets_read_as_closes() {
  if (under_wine()) {
    return "under wine the reset is sent (the scripted server's own test sees it), but the "
           "bridge's reads often take it for an orderly close, so it reports a closed "
           "connection where a reset is expected";
  }
  return std::nullopt;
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

bool make_pipe(int& read_fd, int& write_fd, bool nonblocking_read, bool nonblocking_write) {
  int fds[2];
  if (::_pipe(fds, 64 * 1024, _O_BINARY | _O_NOINHERIT) != 0) return false;
  DWORD no_wait = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  bool set = true;
  if (nonblocking_read) {
    set = set && SetNamedPipeHandleState(reinterpret_cast<HANDLE>(::_get_osfhandle(fds[0])),
                                         &no_wait, nullptr, nullptr);
  }
  if (nonblocking_write) {
    set = set && SetNamedPipeHandleState(reinterpret_cast<HANDLE>(::_get_osfhandle(fds[1])),
                                         &no_wait, nullptr, nullptr);
  }
  if (!set) {
    ::_close(fds[0]);
    ::_close(fds[1]);
    return false;
  }
  read_fd = fds[0];
  write_fd = fds[1];
  return true;
}

void close_descriptor(int fd) {
  ::_close(fd);
}

long read_descriptor(int fd, char* buffer, std::size_t capacity) {
  return ::_read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(capacity, 1u << 20)));
}

}  // namespace tessor::test
