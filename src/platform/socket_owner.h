// Who runs the program at the other end of a TCP connection on this machine: the bridge asks
// before it sends a call's arguments, which may hold passwords, to whatever listens at the port.
// One query per connection: on Linux the kernel's socket diagnostics for the one socket, on
// Windows the TCP table with owning processes and that process's token.
#pragma once

#include <string>
#include <string_view>

#include "platform/socket.h"

namespace tessor::platform {

// A user as the system tells users apart: a uid in decimal, or a SID's bytes.
struct UserId {
  std::string key;
  // root (uid 0), or LocalSystem: the system itself, which may see every user's data anyway.
  bool is_system = false;
};

inline bool operator==(const UserId& a, const UserId& b) {
  return a.key == b.key;
}

// The user this process runs as (its effective user, or its token's user).
UserId current_user();

// What people call the system's own user (UserId::is_system): "root", "LocalSystem".
std::string_view system_user_name();

struct SocketOwner {
  enum class Kind {
    unknown,        // the system cannot tell, or will not say
    user,           // `user` owns the other end
    not_this_user,  // the system keeps the owner from this user, as it never does its own
  };
  Kind kind = Kind::unknown;
  UserId user;
};

// The owner of the socket at the other end of `connected`, a TCP connection that this process
// opened to an address of this machine. Unknown without a question where the system is known to
// name no owners (wine's TCP table, below).
SocketOwner peer_socket_owner(SocketHandle connected);

// The same question put to the system wherever it runs, even where its answer is known to be
// unknown: for the test that shows the system's own call.
SocketOwner ask_system_for_peer_socket_owner(SocketHandle connected);

}  // namespace tessor::platform
