// TCP sockets: name resolution, client connections, and the loopback listeners of the stand-in
// application and the tests. Calls interrupted by a signal are retried inside; errors are the
// system's codes (errno, or WSAGetLastError on Windows), shown with os_error_text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tessor::platform {

using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle no_socket = ~SocketHandle{0};

// An IP address given as text: 4 or 16 bytes, size 0 when the text is not an address.
struct IpAddress {
  std::size_t size = 0;
  unsigned char bytes[16] = {};
};
IpAddress parse_ip_address(std::string_view text);
// The address's usual text ("127.0.0.1", "::1"); empty for size 0.
std::string ip_address_text(const IpAddress& address);
// The IPv4 address that an IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands for; any other
// address as it is. A dual-stack socket shows the IPv4 ends of its connections in that form.
IpAddress without_ipv4_mapping(const IpAddress& address);
// Whether a socket bound to `bound` takes connections made to `target`, whichever form either is
// in: the same address, or the wildcard of a family that carries it (0.0.0.0 for an IPv4
// target; :: for an IPv6 target and, on a dual-stack socket, an IPv4 one).
bool bound_address_serves(const IpAddress& bound, const IpAddress& target);

// A resolved socket address, as the system stores it.
struct SocketAddress {
  alignas(8) unsigned char storage[128] = {};
  std::uint32_t size = 0;
};
// The numeric text of the address's host ("127.0.0.1", "::1").
std::string address_text(const SocketAddress& address);

// One end of a TCP connection: its address and its port.
struct ConnectionEnd {
  IpAddress address;
  std::uint16_t port = 0;
};
// Our end and the peer's end of a connected socket; false when either cannot be read.
bool connection_ends(SocketHandle connected, ConnectionEnd& ours, ConnectionEnd& theirs);

// The addresses of a host and port in the resolver's order (an address given as text stands
// for itself). The failure is the resolver's text.
Result<std::vector<SocketAddress>> look_up(std::string_view host, std::uint16_t port,
                                           bool ipv4_only);

// The outcome of one socket call: bytes moved, or a system error code (0 when none).
struct Transfer {
  std::size_t bytes = 0;
  int error = 0;
};

// A new connected socket in `out`; 0, or the error code of the failed step.
int connect_socket(const SocketAddress& address, SocketHandle& out);
// Starts connecting a new socket in `out` without waiting for the peer: 0 when it is connected
// at once, connect_pending when the attempt goes on (wait until it is writable, then call
// finish_connect), or the error code of the failed step (nothing left open then).
inline constexpr int connect_pending = -1;
int start_connect(const SocketAddress& address, SocketHandle& out);
// The outcome of a pending connect once its socket is ready for `ready` (as wait_for_sockets
// gave it, for `writable`): 0, or the attempt's error code. The socket's calls wait as usual
// from then on.
int finish_connect(SocketHandle socket, unsigned ready);
void close_socket(SocketHandle socket);

// One receive call; 0 bytes and no error means the peer has finished sending.
Transfer receive_some(SocketHandle socket, char* buffer, std::size_t capacity);
// One send call for `first` then `second`; a peer that went away gives an error, never a signal.
// Without `wait`, a socket that takes nothing now gives 0 bytes and no error.
Transfer send_some(SocketHandle socket, std::string_view first, std::string_view second = {},
                   bool wait = true);
// Sends everything, waiting while the socket is full; the first error code, or 0.
int send_all(SocketHandle socket, std::string_view bytes);

// The error code of the last failed socket call of this thread.
int last_socket_error();
// Whether an error means the peer closed or reset the connection.
bool is_peer_gone(int error);
// The error codes of a connection refused and of one reset by the peer (for tests).
int connection_refused_error();
int connection_reset_error();

// Waiting for several sockets at once.
enum SocketEvents : unsigned { readable = 1, writable = 2 };
struct SocketWait {
  SocketHandle socket = no_socket;
  unsigned wanted = 0;
  unsigned ready = 0;  // `readable` also when the peer closed or an error is pending
};
// The most sockets one wait takes: the input and every tool call in flight, with room to spare.
inline constexpr std::size_t max_socket_waits = 16;
// Waits up to `timeout_ms` (-1: without limit); the number of ready sockets, 0 on timeout, -1
// on failure (also for more than max_socket_waits sockets).
int wait_for_sockets(std::span<SocketWait> sockets, int timeout_ms);

// A listening socket on 127.0.0.1 (port 0: a free one chosen by the system).
Result<SocketHandle> listen_on_loopback(std::uint16_t port, int backlog);
std::uint16_t local_port(SocketHandle socket);
// The next connection; no_socket on failure.
SocketHandle accept_connection(SocketHandle listener);
void set_no_delay(SocketHandle socket);
// Makes closing the socket send a reset instead of an orderly end.
void reset_on_close(SocketHandle socket);
void shut_down_sending(SocketHandle socket);
// Receives time out after `milliseconds` (for tests that must not hang).
void set_receive_timeout(SocketHandle socket, int milliseconds);
// Two connected sockets; one thread can wake another that waits on the second by writing to
// the first.
Result<std::pair<SocketHandle, SocketHandle>> socket_pair();

}  // namespace tessor::platform
