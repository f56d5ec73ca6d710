// Winsock 2: started once before the first socket call; error codes from WSAGetLastError (10061
// for a refused connection). Sockets are not inherited by child processes.
#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h after winsock2.h, which must come first.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "platform/os_error.h"
#include "platform/socket.h"

namespace tessor::platform {
namespace {

SOCKET native(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

// 0, or the error code of WSAStartup (then every socket call fails with it).
int start_winsock() {
  static int status = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return status;
}

SocketHandle adopt(SOCKET socket) {
  if (socket == INVALID_SOCKET) return no_socket;
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SocketHandle>(socket);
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

int clamp_size(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

}  // namespace

IpAddress parse_ip_address(std::string_view text) {
  IpAddress address;
  std::string literal(text);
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
  if (int status = start_winsock(); status != 0) return fail(os_error_text(status));
  addrinfo hints{};
  hints.ai_family = ipv4_only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::string host_text(host);
  std::string port_text = std::to_string(port);
  AddressList list;
  int status = getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &list.first);
  if (status != 0) {
    list.first = nullptr;
    return fail(os_error_text(status));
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
  if (int status = start_winsock(); status != 0) return status;
  const auto* generic = reinterpret_cast<const sockaddr*>(address.storage);
  SocketHandle socket = adopt(::socket(generic->sa_family, SOCK_STREAM, IPPROTO_TCP));
  if (socket == no_socket) return WSAGetLastError();
  if (::connect(native(socket), generic, static_cast<int>(address.size)) != 0) {
    int error = WSAGetLastError();
    closesocket(native(socket));
    return error;
  }
  out = socket;
  return 0;
}

void close_socket(SocketHandle socket) {
  if (socket != no_socket) closesocket(native(socket));
}

Transfer receive_some(SocketHandle socket, char* buffer, std::size_t capacity) {
  int got = ::recv(native(socket), buffer, clamp_size(capacity), 0);
  if (got >= 0) return {static_cast<std::size_t>(got), 0};
  return {0, WSAGetLastError()};
}

namespace {

// Winsock has no flag for one send that does not wait: the socket is made non-blocking for it.
void set_blocking(SocketHandle socket, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  ioctlsocket(native(socket), FIONBIO, &non_blocking);
}

}  // namespace

Transfer send_some(SocketHandle socket, std::string_view first, std::string_view second,
                   bool wait) {
  WSABUF pieces[2] = {{static_cast<ULONG>(std::min<std::size_t>(first.size(), INT_MAX)),
                       const_cast<char*>(first.data())},
                      {static_cast<ULONG>(std::min<std::size_t>(second.size(), INT_MAX)),
                       const_cast<char*>(second.data())}};
  WSABUF* from = first.empty() ? pieces + 1 : pieces;
  DWORD count = first.empty() ? 1 : 2;
  DWORD sent = 0;
  if (!wait) set_blocking(socket, false);
  int status = WSASend(native(socket), from, count, &sent, 0, nullptr, nullptr);
  int error = status != 0 ? WSAGetLastError() : 0;
  if (!wait) set_blocking(socket, true);
  if (!wait && error == WSAEWOULDBLOCK) return {0, 0};
  if (error != 0) return {0, error};
  return {sent, 0};
}

int send_all(SocketHandle socket, std::string_view bytes) {
  while (!bytes.empty()) {
    Transfer sent = send_some(socket, bytes);
    if (sent.error == WSAEWOULDBLOCK) {
      SocketWait wait{socket, writable, 0};
      if (wait_for_sockets({&wait, 1}, -1) < 0) return WSAGetLastError();
      continue;
    }
    if (sent.error != 0) return sent.error;
    bytes.remove_prefix(sent.bytes);
  }
  return 0;
}

int last_socket_error() {
  return WSAGetLastError();
}

bool is_peer_gone(int error) {
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN;
}

int connection_refused_error() {
  return WSAECONNREFUSED;
}

int connection_reset_error() {
  return WSAECONNRESET;
}

int wait_for_sockets(std::span<SocketWait> sockets, int timeout_ms) {
  WSAPOLLFD fds[8];
  if (sockets.size() > std::size(fds)) return -1;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    short events = 0;
    if (sockets[i].wanted & readable) events |= POLLRDNORM;
    if (sockets[i].wanted & writable) events |= POLLWRNORM;
    fds[i] = {native(sockets[i].socket), events, 0};
    sockets[i].ready = 0;
  }
  int n = WSAPoll(fds, static_cast<ULONG>(sockets.size()), timeout_ms);
  if (n <= 0) return n == SOCKET_ERROR ? -1 : n;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) sockets[i].ready |= readable;
    if (fds[i].revents & (POLLWRNORM | POLLERR)) sockets[i].ready |= writable;
  }
  return n;
}

Result<SocketHandle> listen_on_loopback(std::uint16_t port, int backlog) {
  if (int status = start_winsock(); status != 0) return fail(os_error_text(status));
  SocketHandle socket = adopt(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (socket == no_socket) return fail(os_error_text(WSAGetLastError()));
  // No SO_REUSEADDR: on Windows it would let another program take over a port in use.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(native(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(native(socket), backlog) != 0) {
    int code = WSAGetLastError();
    closesocket(native(socket));
    return fail(os_error_text(code));
  }
  return socket;
}

std::uint16_t local_port(SocketHandle socket) {
  sockaddr_storage address{};
  int length = sizeof address;
  if (::getsockname(native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return address.ss_family == AF_INET
             ? ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port)
             : ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

SocketHandle accept_connection(SocketHandle listener) {
  return adopt(::accept(native(listener), nullptr, nullptr));
}

void set_no_delay(SocketHandle socket) {
  BOOL one = TRUE;
  ::setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
}

void reset_on_close(SocketHandle socket) {
  linger hard{1, 0};
  ::setsockopt(native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
               sizeof hard);
}

void shut_down_sending(SocketHandle socket) {
  ::shutdown(native(socket), SD_SEND);
}

void set_receive_timeout(SocketHandle socket, int milliseconds) {
  DWORD timeout = static_cast<DWORD>(milliseconds);
  ::setsockopt(native(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
}

Result<std::pair<SocketHandle, SocketHandle>> socket_pair() {
  // Winsock has no socketpair: a loopback listener accepts one connection from itself.
  auto listener = listen_on_loopback(0, 1);
  if (!listener.ok()) return listener.failure();
  SocketAddress address;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(local_port(listener.value()));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(address.storage, &target, sizeof target);
  address.size = sizeof target;
  SocketHandle one = no_socket;
  if (int error = connect_socket(address, one); error != 0) {
    close_socket(listener.value());
    return fail(os_error_text(error));
  }
  SocketHandle other = accept_connection(listener.value());
  int error = WSAGetLastError();
  close_socket(listener.value());
  if (other == no_socket) {
    close_socket(one);
    return fail(os_error_text(error));
  }
  return std::pair{one, other};
}

}  // namespace tessor::platform
