/*
 * Turns portable socket operations into POSIX and Linux system calls, with SocketHandle as a
 * wrapped file descriptor. A stream is opened, then connected or bound and set listening, and
 * bytes move through receive_some and send_some while wait_for_sockets tells which sockets are
 * ready. Errors travel as errno values, so a caller must read last_socket_error before another
 * system call replaces it. Calls that create a socket hand it to the caller, who ends it with
 * close_socket.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.h"
#include "platform/socket.h"
#include "platform/socket_primitives.h"

namespace tessor::platform {
namespace {

int fd_of(SocketHandle socket) {
  return static_cast<int>(socket);
}

SocketHandle handle_of(int fd) {
  return fd < 0 ? no_socket : static_cast<SocketHandle>(fd);
}

// Finishes a connect() that a signal interrupted; the attempt goes on in the background.
int wait_for_connect(int fd) {
  pollfd waiting{fd, POLLOUT, 0};
  while (poll(&waiting, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  // Writable means only that the attempt has ended; SO_ERROR tells how, with 0 for connected.
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0) return errno;
  return error;
}

}  // namespace

namespace primitives {

int start_sockets() {
  return 0;
}

// errno carries the reason only with EAI_SYSTEM, and only until the next call that sets it, so ask
// right after the resolver returns.
bool is_resolver_interrupted(int status) {
  return status == EAI_SYSTEM && errno == EINTR;
}

std::string resolver_error_text(int status) {
  return status == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(status);
}

SocketHandle open_stream_socket(const SocketAddress& address, bool blocking) {
  const auto* generic = reinterpret_cast<const sockaddr*>(address.storage);
  // The flags go in with the creation: set by a later fcntl, they would leave a moment in which
  // another thread's fork and exec could inherit the descriptor.
  return handle_of(
      ::socket(generic->sa_family, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0));
}

int connect_to(SocketHandle socket, const SocketAddress& address) {
  if (::connect(fd_of(socket), reinterpret_cast<const sockaddr*>(address.storage), address.size) <
      0) {
    return errno == EINTR ? wait_for_connect(fd_of(socket)) : errno;
  }
  return 0;
}

int bind_and_listen(SocketHandle socket, const SocketAddress& address, int backlog) {
  // Must be set before bind, which otherwise refuses a port that still has old connections in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd_of(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd_of(socket), reinterpret_cast<const sockaddr*>(address.storage), address.size) !=
          0 ||
      ::listen(fd_of(socket), backlog) != 0) {
    return errno;
  }
  return 0;
}

void set_blocking(SocketHandle socket, bool blocking) {
  // The present flags are read first so that changing O_NONBLOCK keeps the others.
  int flags = ::fcntl(fd_of(socket), F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd_of(socket), F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

bool is_connect_pending(int error) {
  // A signal during connect() leaves the attempt going on, as EINPROGRESS does.
  return error == EINPROGRESS || error == EINTR;
}

int pending_error(SocketHandle socket) {
  // Reading SO_ERROR also clears it, so a second call gives 0 unless something new has failed.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd_of(socket), SOL_SOCKET, SO_ERROR, &error, &size) < 0) return errno;
  return error;
}

bool is_would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace primitives

void close_socket(SocketHandle socket) {
  // Not repeated on EINTR: Linux has released the descriptor by then, and another thread may
  // already have been given its number.
  if (socket != no_socket) ::close(fd_of(socket));
}

Transfer receive_some(SocketHandle socket, char* buffer, std::size_t capacity) {
  while (true) {
    ssize_t got = ::recv(fd_of(socket), buffer, capacity, 0);
    // For a capacity above 0, a count of 0 with error 0 is the peer's end of stream.
    if (got >= 0) return {static_cast<std::size_t>(got), 0};
    if (errno != EINTR) return {0, errno};
  }
}

Transfer send_some(SocketHandle socket, std::string_view first, std::string_view second,
                   bool wait) {
  iovec pieces[2] = {{const_cast<char*>(first.data()), first.size()},
                     {const_cast<char*>(second.data()), second.size()}};
  msghdr message{};
  // The count returned spans both pieces: with 10 and 100 bytes, a result of 30 means all of the
  // first and 20 of the second went out.
  message.msg_iov = first.empty() ? pieces + 1 : pieces;
  message.msg_iovlen = first.empty() ? 1 : 2;
  while (true) {
    // MSG_NOSIGNAL: a peer that went away gives EPIPE instead of ending the process.
    ssize_t sent = ::sendmsg(fd_of(socket), &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    if (sent >= 0) return {static_cast<std::size_t>(sent), 0};
    // Without waiting, a full send buffer is no failure: zero bytes, error 0.
    if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return {0, 0};
    if (errno != EINTR) return {0, errno};
  }
}

int last_socket_error() {
  return errno;
}

bool is_peer_gone(int error) {
  return error == EPIPE || error == ECONNRESET;
}

int connection_refused_error() {
  return ECONNREFUSED;
}

int connection_reset_error() {
  return ECONNRESET;
}

int wait_for_sockets(std::span<SocketWait> sockets, int timeout_ms) {
  pollfd fds[max_socket_waits];
  if (sockets.size() > std::size(fds)) return -1;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    short events = 0;
    if (sockets[i].wanted & readable) events |= POLLIN;
    if (sockets[i].wanted & writable) events |= POLLOUT;
    fds[i] = {fd_of(sockets[i].socket), events, 0};
    sockets[i].ready = 0;
  }
  int n;
  while ((n = ::poll(fds, sockets.size(), timeout_ms)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return n;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    // poll reports POLLHUP and POLLERR unasked, so a socket waited on only for writing can come
    // back readable; the next receive then gets the end or the error.
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) sockets[i].ready |= readable;
    if (fds[i].revents & (POLLOUT | POLLERR)) sockets[i].ready |= writable;
  }
  return n;
}

SocketHandle accept_connection(SocketHandle listener) {
  int fd;
  // On Linux the accepted socket does not inherit O_NONBLOCK from the listener, so it starts out
  // blocking.
  while ((fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
  }
  return handle_of(fd);
}

void shut_down_sending(SocketHandle socket) {
  ::shutdown(fd_of(socket), SHUT_WR);
}

void set_receive_timeout(SocketHandle socket, int milliseconds) {
  // 1500 ms becomes 1 s and 500000 µs; 0 means no limit. When the time runs out, receive_some
  // returns EAGAIN as its error.
  timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(fd_of(socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

Result<std::pair<SocketHandle, SocketHandle>> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return fail(os_error_text(errno));
  }
  return std::pair{handle_of(fds[0]), handle_of(fds[1])};
}

}  // namespace tessor::platform
