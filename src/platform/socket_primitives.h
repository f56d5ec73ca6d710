// The few socket calls that differ by system, under the shared socket code (socket.cpp). Errors
// are the system's codes, as everywhere in the socket layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace tessor::platform::primitives {

// 0, or the error code that makes every socket call fail (the system's sockets not started).
int start_sockets();

// Whether `text` is an address of the one family; its bytes (4 or 16) in `bytes`.
bool ip_from_text(const std::string& text, bool ipv6, unsigned char* bytes);
// The address's usual text; empty when the system cannot write it.
std::string ip_to_text(bool ipv6, const unsigned char* bytes);
// The host part of a resolved address.
IpAddress ip_of(const SocketAddress& address);
// 127.0.0.1 and `port`.
SocketAddress loopback_address(std::uint16_t port);

// The resolver's addresses for a host and a numeric port in its order, each added with
// keep_address; the failure is the resolver's text.
Result<std::vector<SocketAddress>> resolve(const std::string& host, const std::string& port,
                                           bool ipv4_only);
// Adds a system address to `addresses`, unless it is larger than SocketAddress holds (shared).
void keep_address(std::vector<SocketAddress>& addresses, const void* address, std::size_t size);

// A new TCP socket for the address's family, not inherited by child processes; no_socket on
// failure (the code in last_socket_error).
SocketHandle open_stream_socket(const SocketAddress& address);
// Connects; 0, or the error code.
int connect_to(SocketHandle socket, const SocketAddress& address);
// Binds and listens; 0, or the error code.
int bind_and_listen(SocketHandle socket, const SocketAddress& address, int backlog);
// Makes the socket's calls wait (true) or return at once (false).
void set_blocking(SocketHandle socket, bool blocking);
// Whether a connect on a socket that does not wait goes on in the background.
bool is_connect_pending(int error);
// The error a connect that went on in the background ended with; 0 when it succeeded.
int pending_error(SocketHandle socket);
// Whether an error only says that the socket takes nothing now.
bool is_would_block(int error);

}  // namespace tessor::platform::primitives
