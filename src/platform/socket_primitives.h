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

// 127.0.0.1 and `port` (shared).
SocketAddress loopback_address(std::uint16_t port);

// Whether the resolver's status says that a signal interrupted it (try again), and the text of
// any other failure status.
bool is_resolver_interrupted(int status);
std::string resolver_error_text(int status);

// A new TCP socket for the address's family, not inherited by child processes, whose calls wait
// unless `blocking` is false; no_socket on failure (the code in last_socket_error).
SocketHandle open_stream_socket(const SocketAddress& address, bool blocking = true);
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
