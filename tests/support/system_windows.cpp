/*
 * Implements the tests' system helpers on Windows, wrapping pipe handles in C runtime descriptors
 * so that callers handle plain ints. Two of the why_ answers depend on whether the process runs
 * under wine. What Windows lacks is reported as absent, by false, 0 or nullopt. winsock2.h comes
 * before windows.h, which could otherwise pull in the older, conflicting winsock.h.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "support/system.h"

namespace tessor::test {

bool on_windows() {
  return true;
}

namespace {

// Wine's ntdll exports wine_get_version and the one of Windows does not, so finding the symbol is
// enough and it is not called.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

std::optional<std::string> why_children_cannot_be_asked_to_stop() {
  // A stoppable child gets a console to be stopped through where this process has none
  // (child_process_windows.cpp).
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

std::optional<std::string> why_socket_owners_are_unknown() {
  if (under_wine()) {
    return "wine's TCP table gives 0 as the owning process of every connection, so the bridge "
           "cannot name the user behind one";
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
  // Each char is widened by itself, with no decoding, so the name has to be ASCII.
  std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  SetEnvironmentVariableW(wide_name.c_str(), L"C:\\h\xD800");
}

bool make_pipe(int& read_fd, int& write_fd, bool nonblocking_read, bool nonblocking_write) {
  int fds[2];
  // Binary mode keeps the runtime from translating line feeds and from taking Ctrl-Z as the end;
  // _O_NOINHERIT keeps child processes from holding an end open.
  if (::_pipe(fds, 64 * 1024, _O_BINARY | _O_NOINHERIT) != 0) return false;
  DWORD no_wait = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  bool set = true;
  if (nonblocking_read) {
    // Anonymous pipes are named pipes underneath, so this call accepts them. The descriptor still
    // owns the handle, which is why the failure path closes with _close.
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

bool make_message_pipe(int& read_fd, int& write_fd) {
  static std::atomic<unsigned> count{0};
  // Pipe names are shared across the system; the process id and the counter keep concurrent tests
  // and repeated calls apart.
  std::wstring name = L"\\\\.\\pipe\\tessor-test-messages-" +
                      std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(count++);
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name is already in use, instead of
  // adding an instance to another pipe.
  HANDLE server = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 64 * 1024, 64 * 1024, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return false;
  // A client can open the pipe as soon as the server instance exists, so one thread can make both
  // ends without ConnectNamedPipe.
  HANDLE client = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (client == INVALID_HANDLE_VALUE) {
    CloseHandle(server);
    return false;
  }
  // Once wrapped, a handle belongs to its descriptor and is released through close_descriptor, not
  // CloseHandle.
  read_fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(server), _O_RDONLY | _O_BINARY);
  write_fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(client), _O_WRONLY | _O_BINARY);
  return read_fd >= 0 && write_fd >= 0;
}

long read_descriptor(int fd, char* buffer, std::size_t capacity) {
  // _read takes an unsigned count and rejects one above INT_MAX, so a request is capped at 1 MiB;
  // a larger buffer may need several calls.
  return ::_read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(capacity, 1u << 20)));
}

std::uint16_t hold_refusing_loopback_port() {
  // Winsock must be started before the first socket call. The static does this once, even with
  // several threads, and keeps the result for later calls.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return 0;
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  // Exclusive: no other socket may share the port while it is held.
  BOOL exclusive = TRUE;
  ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  // With sin_port left at 0, bind chooses a free port, and getsockname writes the chosen one into
  // address for the return below.
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::closesocket(socket);
    return 0;
  }
  return ntohs(address.sin_port);  // the socket stays open: the port stays held
}

}  // namespace tessor::test
