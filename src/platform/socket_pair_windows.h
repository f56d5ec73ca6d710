// The steps of socket_pair on Windows, which has no socketpair: a loopback listener that no other
// program can share accepts one connection from a socket of our own.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "platform/socket.h"

namespace tessor::platform {

// A listener on 127.0.0.1 at a free port, bound with SO_EXCLUSIVEADDRUSE.
Result<SocketHandle> listen_for_pair();

// The connection that comes from our own socket at 127.0.0.1:`own_port`. Any other connection is
// closed unread, so nothing another program sends can pass for our input; the wait ends with a
// failure after `timeout_ms`.
Result<SocketHandle> accept_own_connection(SocketHandle listener, std::uint16_t own_port,
                                           int timeout_ms);

}  // namespace tessor::platform
