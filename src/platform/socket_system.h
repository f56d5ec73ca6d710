// The system's socket declarations, for the socket code that reads the same on every system
// (socket.cpp): the address structures, the resolver and the socket options named alike in the
// BSD sockets of POSIX and in Winsock.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "platform/socket.h"

namespace tessor::platform {

#ifdef _WIN32
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif

inline NativeSocket native_socket(SocketHandle socket) {
  return static_cast<NativeSocket>(socket);
}

}  // namespace tessor::platform
