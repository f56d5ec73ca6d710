// Winsock 2: started once before the first socket call; error codes from WSAGetLastError (10061
// for a refused connection). Sockets are not inherited by child processes.
#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h after winsock2.h, which must come first.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/os_error.h"
#include "platform/socket.h"
#include "platform/socket_pair_windows.h"
#include "platform/socket_primitives.h"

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

int clamp_size(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

}  // namespace

namespace primitives {

int start_sockets() {
  return start_winsock();
}

bool is_resolver_interrupted(int) {
  return false;
}

std::string resolver_error_text(int status) {
  return os_error_text(status);
}

SocketHandle open_stream_socket(const SocketAddress& address, bool blocking) {
  const auto* generic = reinterpret_cast<const sockaddr*>(address.storage);
  SocketHandle socket = adopt(::socket(generic->sa_family, SOCK_STREAM, IPPROTO_TCP));
  if (socket != no_socket && !blocking) set_blocking(socket, false);
  return socket;
}

int connect_to(SocketHandle socket, const SocketAddress& address) {
  if (::connect(native(socket), reinterpret_cast<const sockaddr*>(address.storage),
                static_cast<int>(address.size)) != 0) {
    return WSAGetLastError();
  }
  return 0;
}

int bind_and_listen(SocketHandle socket, const SocketAddress& address, int backlog) {
  // No SO_REUSEADDR, which on Windows lets a socket bind a port that is in use. Leaving it out
  // does not keep others off this port: a program that binds it with SO_REUSEADDR shares it
  // unless the listener was bound with SO_EXCLUSIVEADDRUSE (socket_pair's listener is).
  if (::bind(native(socket), reinterpret_cast<const sockaddr*>(address.storage),
             static_cast<int>(address.size)) != 0 ||
      ::listen(native(socket), backlog) != 0) {
    return WSAGetLastError();
  }
  return 0;
}

void set_blocking(SocketHandle socket, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  ioctlsocket(native(socket), FIONBIO, &non_blocking);
}

bool is_connect_pending(int error) {
  return error == WSAEWOULDBLOCK;
}

int pending_error(SocketHandle socket) {
  int error = 0;
  int size = sizeof error;
  if (::getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) !=
      0) {
    return WSAGetLastError();
  }
  return error;
}

bool is_would_block(int error) {
  return error == WSAEWOULDBLOCK;
}

}  // namespace primitives

void close_socket(SocketHandle socket) {
  if (socket != no_socket) closesocket(native(socket));
}

Transfer receive_some(SocketHandle socket, char* buffer, std::size_t capacity) {
  int got = ::recv(native(socket), buffer, clamp_size(capacity), 0);
  if (got >= 0) return {static_cast<std::size_t>(got), 0};
  return {0, WSAGetLastError()};
}

Transfer send_some(SocketHandle socket, std::string_view first, std::string_view second,
                   bool wait) {
  WSABUF pieces[2] = {{static_cast<ULONG>(std::min<std::size_t>(first.size(), INT_MAX)),
                       const_cast<char*>(first.data())},
                      {static_cast<ULONG>(std::min<std::size_t>(second.size(), INT_MAX)),
                       const_cast<char*>(second.data())}};
  WSABUF* from = first.empty() ? pieces + 1 : pieces;
  DWORD count = first.empty() ? 1 : 2;
  DWORD sent = 0;
  // Winsock has no flag for one send that does not wait: the socket is made non-blocking for it.
  using primitives::set_blocking;
  if (!wait) set_blocking(socket, false);
  int status = WSASend(native(socket), from, count, &sent, 0, nullptr, nullptr);
  int error = status != 0 ? WSAGetLastError() : 0;
  if (!wait) set_blocking(socket, true);
  if (!wait && error == WSAEWOULDBLOCK) return {0, 0};
  if (error != 0) return {0, error};
  return {sent, 0};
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
  WSAPOLLFD fds[max_socket_waits];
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

SocketHandle accept_connection(SocketHandle listener) {
  return adopt(::accept(native(listener), nullptr, nullptr));
}

void shut_down_sending(SocketHandle socket) {
  ::shutdown(native(socket), SD_SEND);
}

void set_receive_timeout(SocketHandle socket, int milliseconds) {
  DWORD timeout = static_cast<DWORD>(milliseconds);
  ::setsockopt(native(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
}

Result<SocketHandle> listen_for_pair() {
  if (int status = start_winsock(); status != 0) return fail(os_error_text(status));
  SocketAddress address = primitives::loopback_address(0);
  SocketHandle listener = primitives::open_stream_socket(address);
  if (listener == no_socket) return fail(os_error_text(WSAGetLastError()));
  // Without SO_EXCLUSIVEADDRUSE, another program that binds the same port with SO_REUSEADDR
  // would share it, and could take the connection meant for us.
  BOOL exclusive = TRUE;
  int error = 0;
  if (::setsockopt(native(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
    error = WSAGetLastError();
  } else {
    error = primitives::bind_and_listen(listener, address, 4);
  }
  if (error != 0) {
    close_socket(listener);
    return fail(os_error_text(error));
  }
  return listener;
}

Result<SocketHandle> accept_own_connection(SocketHandle listener, std::uint16_t own_port,
                                           int timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
  while (true) {
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) return fail(os_error_text(WSAETIMEDOUT));
    SocketWait wait{listener, readable, 0};
    int ready = wait_for_sockets({&wait, 1}, static_cast<int>(deadline - now));
    if (ready < 0) return fail(os_error_text(WSAGetLastError()));
    if (ready == 0) continue;
    sockaddr_in peer{};
    int length = sizeof peer;
    SocketHandle other =
        adopt(::accept(native(listener), reinterpret_cast<sockaddr*>(&peer), &length));
    if (other == no_socket) return fail(os_error_text(WSAGetLastError()));
    if (peer.sin_family == AF_INET && ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK &&
        ntohs(peer.sin_port) == own_port) {
      return other;
    }
    close_socket(other);
  }
}

Result<std::pair<SocketHandle, SocketHandle>> socket_pair() {
  // Winsock has no socketpair: a loopback listener accepts one connection from ourselves.
  auto listener = listen_for_pair();
  if (!listener.ok()) return listener.failure();
  SocketAddress address = primitives::loopback_address(local_port(listener.value()));
  SocketHandle one = no_socket;
  if (int error = connect_socket(address, one); error != 0) {
    close_socket(listener.value());
    return fail(os_error_text(error));
  }
  // Our connection is in the listener's queue once connect has returned: the bound is for a
  // queue that strangers keep full.
  constexpr int accept_timeout_ms = 5000;
  auto other = accept_own_connection(listener.value(), local_port(one), accept_timeout_ms);
  close_socket(listener.value());
  if (!other.ok()) {
    close_socket(one);
    return other.failure();
  }
  return std::pair{one, other.value()};
}

}  // namespace tessor::platform
