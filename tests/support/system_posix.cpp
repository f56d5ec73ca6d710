/*
 * Implements the tests' system helpers on POSIX with direct system calls. The why_ functions
 * return nullopt, so they give no test a reason to hold back here. The pipes and the held socket
 * are close-on-exec, so a program started by a test does not inherit them and keep a pipe from
 * reaching its end.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/system.h"

namespace tessor::test {

bool on_windows() {
  return false;
}

std::optional<std::string> why_children_cannot_be_asked_to_stop() {
  return std::nullopt;
}

std::optional<std::string> why_resets_read_as_closes() {
  return std::nullopt;
}

std::optional<std::string> why_socket_owners_are_unknown() {
  return std::nullopt;
}

int broken_pipe_signal() {
  return SIGPIPE;
}

bool make_fifo(const std::string& path) {
  return ::mkfifo(path.c_str(), 0600) == 0;
}

std::optional<std::string> endless_device() {
  return "/dev/zero";
}

void set_invalid_unicode_variable(const char* name) {
  ::setenv(name, "/h\xFF", 1);
}

bool make_pipe(int& read_fd, int& write_fd, bool nonblocking_read, bool nonblocking_write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // The current flags are read first so that O_NONBLOCK is added to them; each end has its own
  // flags, so the other end keeps blocking.
  if (nonblocking_read) ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  if (nonblocking_write) ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  read_fd = fds[0];
  write_fd = fds[1];
  return true;
}

void close_descriptor(int fd) {
  ::close(fd);
}

bool make_message_pipe(int&, int&) {
  return false;
}

long read_descriptor(int fd, char* buffer, std::size_t capacity) {
  while (true) {
    ssize_t got = ::read(fd, buffer, capacity);
    // A signal arriving before any byte makes read fail with EINTR, which is retried instead of
    // being reported as a failure.
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

std::uint16_t hold_refusing_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  // The port stays 0 from the initialisation, so bind picks a free one and getsockname reads it
  // back.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // No SO_REUSEADDR: no other socket may share the port while it is held.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return 0;
  }
  return ntohs(address.sin_port);  // the socket stays open: the port stays held
}

}  // namespace tessor::test
