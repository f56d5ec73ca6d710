// Socket calls with EINTR retried everywhere (a signal must not fail a call). Writes use
// MSG_NOSIGNAL so a peer that goes away yields EPIPE instead of killing the process.
#include "backend/http/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "backend/http/os_error.h"

namespace tessor::backend::http {
namespace {

// Finishes a connect() that a signal interrupted; the attempt goes on in the background.
int wait_for_connect(int fd) {
  pollfd waiting{fd, POLLOUT, 0};
  while (poll(&waiting, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0) return errno;
  return error;
}

// 0 on success, else the errno of the failed step.
int connect_to(const addrinfo& address, int& fd) {
  fd = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return errno;
  int error = 0;
  if (connect(fd, address.ai_addr, address.ai_addrlen) < 0) {
    error = errno == EINTR ? wait_for_connect(fd) : errno;
  }
  if (error != 0) {
    close(fd);
    fd = -1;
  }
  return error;
}

// Owns a getaddrinfo result list.
struct AddressList {
  addrinfo* first = nullptr;
  AddressList() = default;
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  ~AddressList() {
    if (first != nullptr) freeaddrinfo(first);
  }
};

Result<Done> look_up(std::string_view host, std::uint16_t port, int family, AddressList& list) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::string host_text(host);
  std::string port_text = std::to_string(port);
  int status = 0;
  do {
    status = getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &list.first);
  } while (status == EAI_SYSTEM && errno == EINTR);
  if (status != 0) {
    list.first = nullptr;
    std::string why = status == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(status);
    return fail("io: failed to look up \"" + host_text + "\": " + why);
  }
  return Done{};
}

enum class SocketReady { writable, readable };

// The one wait of a send: until the socket takes more bytes or has something to read (a reply,
// the peer's end of stream, or an error), whichever comes first. Readable wins when both hold.
Result<SocketReady> wait_for_socket(int fd) {
  pollfd waiting{fd, POLLIN | POLLOUT, 0};
  while (poll(&waiting, 1, -1) < 0) {
    if (errno != EINTR) return fail(io_error_text(errno));
  }
  if ((waiting.revents & (POLLIN | POLLHUP | POLLERR)) != 0) return SocketReady::readable;
  return SocketReady::writable;
}

// Drops the first `done` bytes of `first` followed by `second`.
void consume(std::string_view& first, std::string_view& second, std::size_t done) {
  std::size_t from_first = std::min(done, first.size());
  first.remove_prefix(from_first);
  second.remove_prefix(done - from_first);
}

}  // namespace

Result<std::vector<std::string>> resolve_addresses(std::string_view host, bool ipv4_only) {
  AddressList list;
  if (auto found = look_up(host, 0, ipv4_only ? AF_INET : AF_UNSPEC, list); !found) {
    return found.failure();
  }
  std::vector<std::string> addresses;
  for (const addrinfo* a = list.first; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (inet_ntop(a->ai_family, bytes, text, sizeof text) == nullptr) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  if (addresses.empty()) return fail("io: failed to look up \"" + std::string(host) + "\"");
  return addresses;
}

Result<Connection> Connection::open(std::string_view host, std::uint16_t port) {
  AddressList list;
  if (auto found = look_up(host, port, AF_UNSPEC, list); !found) return found.failure();
  addrinfo* found = list.first;

  int last_error = ECONNREFUSED;
  int fd = -1;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    last_error = connect_to(*address, fd);
    if (last_error == 0) break;
  }
  if (fd < 0) return fail(io_error_text(last_error));
  return Connection(fd);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    peer_stopped_reading_ = other.peer_stopped_reading_;
    other.fd_ = -1;
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

Result<std::size_t> Connection::read(char* buffer, std::size_t capacity) {
  while (true) {
    ssize_t got = recv(fd_, buffer, capacity, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(io_error_text(errno));
  }
}

Result<std::size_t> Connection::send_some(std::string_view first, std::string_view second,
                                          bool wait) {
  iovec pieces[2] = {{const_cast<char*>(first.data()), first.size()},
                     {const_cast<char*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = first.empty() ? pieces + 1 : pieces;
  message.msg_iovlen = first.empty() ? 1 : 2;
  while (true) {
    ssize_t sent = sendmsg(fd_, &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::size_t{0};
    peer_stopped_reading_ = errno == EPIPE || errno == ECONNRESET;
    return fail(io_error_text(errno));
  }
}

Result<Done> Connection::write(std::string_view first, std::string_view second) {
  while (!first.empty() || !second.empty()) {
    auto sent = send_some(first, second, true);
    if (!sent) return sent.failure();
    consume(first, second, sent.value());
  }
  return Done{};
}

Result<Done> Connection::write_until_answered(std::string_view& first, std::string_view& second) {
  while (!first.empty() || !second.empty()) {
    auto ready = wait_for_socket(fd_);
    if (!ready) return ready.failure();
    if (ready.value() == SocketReady::readable) break;
    auto sent = send_some(first, second, false);
    if (!sent) return sent.failure();
    consume(first, second, sent.value());
  }
  return Done{};
}

}  // namespace tessor::backend::http
