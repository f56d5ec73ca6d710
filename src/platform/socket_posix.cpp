/*
 * Implements TCP sockets over the POSIX calls, with file descriptors carried in the wider
 * SocketHandle. A client resolves a host with look_up, passes one of the addresses to
 * connect_socket, then moves bytes with send_some, send_all and receive_some; a server goes from
 * listen_on_loopback to accept_connection. Failures are reported through errno, so a code needed
 * after another system call is saved first. Descriptors returned to the caller belong to it until
 * close_socket.
 */
#include <arpa/inet.h>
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

namespace tessor::platform {
namespace {

// Narrowing no_socket, which has all bits set, gives -1, a descriptor the system calls refuse and
// poll ignores.
int fd_of(SocketHandle socket) {
  return static_cast<int>(socket);
}

SocketHandle handle_of(int fd) {
  return fd < 0 ? no_socket : static_cast<SocketHandle>(fd);
}

// Finishes a connect() that a signal interrupted; the attempt goes on in the background.
int wait_for_connect(int fd) {
  pollfd waiting{fd, POLLOUT, 0};
  // The socket becomes writable when the attempt ends, whether it succeeded or failed. Calling
  // connect again instead would report that an attempt is already under way.
  while (poll(&waiting, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int error = 0;
  socklen_t size = sizeof error;
  // SO_ERROR holds the outcome of the attempt: 0 when connected, else the code connect would have
  // given.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0) return errno;
  return error;
}

// Owns a getaddrinfo result list.
struct AddressList {
  addrinfo* first = nullptr;
  AddressList() = default;
  // Copying is ruled out because two owners would free the same list twice.
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  ~AddressList() {
    if (first != nullptr) freeaddrinfo(first);
  }
};

}  // namespace

IpAddress parse_ip_address(std::string_view text) {
  IpAddress address;
  std::string literal(text);
  // inet_pton returns 1 only for a valid literal of the given family, so "::1" fails the first
  // test and passes the second, while "localhost" fails both and leaves size 0.
  if (inet_pton(AF_INET, literal.c_str(), address.bytes) == 1) {
    address.size = 4;
  } else if (inet_pton(AF_INET6, literal.c_str(), address.bytes) == 1) {
    address.size = 16;
  }
  return address;
}

std::string ip_address_text(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.size != 4 && address.size != 16) return {};
  if (inet_ntop(address.size == 4 ? AF_INET : AF_INET6, address.bytes, text, sizeof text) ==
      nullptr) {
    return {};
  }
  return text;
}

std::string address_text(const SocketAddress& address) {
  const auto* generic = reinterpret_cast<const sockaddr*>(address.storage);
  // The bytes of the address lie at different places in the two structures, so the family decides
  // where to look. A family other than these two makes inet_ntop fail, which gives an empty text.
  const void* bytes =
      generic->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(generic)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(generic)->sin6_addr);
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(generic->sa_family, bytes, text, sizeof text) == nullptr) return {};
  return text;
}

Result<std::vector<SocketAddress>> look_up(std::string_view host, std::uint16_t port,
                                           bool ipv4_only) {
  addrinfo hints{};
  hints.ai_family = ipv4_only ? AF_INET : AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type;
  // AI_NUMERICSERV skips the lookup of service names, as the port is already a number.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::string host_text(host);
  std::string port_text = std::to_string(port);
  AddressList list;
  int status = 0;
  do {
    status = getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &list.first);
  } while (status == EAI_SYSTEM && errno == EINTR);
  if (status != 0) {
    // After a failure the list must not be freed, so the pointer is cleared before the destructor
    // sees it.
    list.first = nullptr;
    // EAI_SYSTEM means the reason is in errno; other resolver codes have a numbering of their own
    // and need gai_strerror.
    return fail(status == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(status));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* a = list.first; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(SocketAddress::storage)) continue;
    SocketAddress address;
    std::memcpy(address.storage, a->ai_addr, a->ai_addrlen);
    address.size = static_cast<std::uint32_t>(a->ai_addrlen);
    addresses.push_back(address);
  }
  return addresses;
}

int connect_socket(const SocketAddress& address, SocketHandle& out) {
  out = no_socket;
  const auto* generic = reinterpret_cast<const sockaddr*>(address.storage);
  // The family comes from the resolved address, so IPv4 and IPv6 take the same path. SOCK_CLOEXEC
  // keeps the descriptor out of programs started later.
  int fd = ::socket(generic->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int error = 0;
  if (::connect(fd, generic, address.size) < 0) {
    // An interrupted connect is still in progress, so its result is awaited rather than treated as
    // a failure.
    error = errno == EINTR ? wait_for_connect(fd) : errno;
  }
  if (error != 0) {
    ::close(fd);
    return error;
  }
  out = handle_of(fd);
  return 0;
}

void close_socket(SocketHandle socket) {
  if (socket != no_socket) ::close(fd_of(socket));
}

Transfer receive_some(SocketHandle socket, char* buffer, std::size_t capacity) {
  // Only an interrupted call is repeated. A receive timeout comes back as the error EAGAIN,
  // distinct from the 0 bytes without error that mark the peer's end.
  while (true) {
    ssize_t got = ::recv(fd_of(socket), buffer, capacity, 0);
    if (got >= 0) return {static_cast<std::size_t>(got), 0};
    if (errno != EINTR) return {0, errno};
  }
}

Transfer send_some(SocketHandle socket, std::string_view first, std::string_view second,
                   bool wait) {
  // Both pieces go out in one call, without being copied together first. The count covers the two:
  // with pieces of 10 and 100 bytes, a result of 30 means the first piece and 20 bytes of the
  // second. The casts are needed because iovec has no const form; sendmsg only reads the data.
  iovec pieces[2] = {{const_cast<char*>(first.data()), first.size()},
                     {const_cast<char*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = first.empty() ? pieces + 1 : pieces;
  message.msg_iovlen = first.empty() ? 1 : 2;
  while (true) {
    // MSG_NOSIGNAL: a peer that went away gives EPIPE instead of ending the process.
    ssize_t sent = ::sendmsg(fd_of(socket), &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    if (sent >= 0) return {static_cast<std::size_t>(sent), 0};
    // Without `wait` a full socket is a normal outcome of 0 bytes. With it, EAGAIN is returned as
    // an error, which send_all relies on to know when to wait.
    if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return {0, 0};
    if (errno != EINTR) return {0, errno};
  }
}

int send_all(SocketHandle socket, std::string_view bytes) {
  while (!bytes.empty()) {
    Transfer sent = send_some(socket, bytes);
    // Seen when the socket itself is non-blocking: wait until it is writable, then offer the same
    // bytes again.
    if (sent.error == EAGAIN || sent.error == EWOULDBLOCK) {
      SocketWait wait{socket, writable, 0};
      if (wait_for_sockets({&wait, 1}, -1) < 0) return errno;
      continue;
    }
    if (sent.error != 0) return sent.error;
    bytes.remove_prefix(sent.bytes);
  }
  return 0;
}

int last_socket_error() {
  return errno;
}

// EPIPE comes from sending on a connection that is already closed, ECONNRESET from a reset sent by
// the peer.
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
  pollfd fds[8];
  // The poll set is a fixed array, so at most 8 sockets can be waited for; a larger span gives -1
  // before anything is polled.
  if (sockets.size() > std::size(fds)) return -1;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    short events = 0;
    if (sockets[i].wanted & readable) events |= POLLIN;
    if (sockets[i].wanted & writable) events |= POLLOUT;
    fds[i] = {fd_of(sockets[i].socket), events, 0};
    // Cleared before the wait, so that after a timeout no result of an earlier wait remains.
    sockets[i].ready = 0;
  }
  int n;
  while ((n = ::poll(fds, sockets.size(), timeout_ms)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return n;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    // poll reports hang-ups and errors even when they were not asked for. An error sets both
    // flags, so that a reader or a writer wakes and gets the code from its next call.
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) sockets[i].ready |= readable;
    if (fds[i].revents & (POLLOUT | POLLERR)) sockets[i].ready |= writable;
  }
  return n;
}

Result<SocketHandle> listen_on_loopback(std::uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  // SO_REUSEADDR lets a restarted listener bind a port that still has old connections in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0) {
    // Saved first, since close may change errno.
    int code = errno;
    ::close(fd);
    return fail(os_error_text(code));
  }
  return handle_of(fd);
}

// Tells which port the system chose after a listen on port 0. The result is in host byte order,
// and 0 means the query failed.
std::uint16_t local_port(SocketHandle socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return address.ss_family == AF_INET
             ? ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port)
             : ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

SocketHandle accept_connection(SocketHandle listener) {
  int fd;
  while ((fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
  }
  return handle_of(fd);
}

void set_no_delay(SocketHandle socket) {
  // TCP_NODELAY turns off Nagle's algorithm, so small writes are not held back to be merged with
  // later ones.
  int one = 1;
  ::setsockopt(fd_of(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void reset_on_close(SocketHandle socket) {
  // Lingering switched on with a time of 0 makes close drop unsent data and reset the connection.
  linger hard{1, 0};
  ::setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// The peer reads to the end of the data and then sees 0 bytes, while this side can still receive.
void shut_down_sending(SocketHandle socket) {
  ::shutdown(fd_of(socket), SHUT_WR);
}

void set_receive_timeout(SocketHandle socket, int milliseconds) {
  // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. A value of 0 means no
  // timeout.
  timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(fd_of(socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

Result<std::pair<SocketHandle, SocketHandle>> socket_pair() {
  int fds[2];
  // Both ends can send and receive, and the caller must close each of them.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return fail(os_error_text(errno));
  }
  return std::pair{handle_of(fds[0]), handle_of(fds[1])};
}

}  // namespace tessor::platform
