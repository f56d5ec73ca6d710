// Who may be sent a request: the application's API has no login, so before a call's arguments
// (passwords, key paths, commands) go out on a direct connection, the client asks the system who
// runs the program at the other end. Only a program known to belong to another user is refused;
// the system itself is trusted, and an owner the system cannot name does not stop the call.
#pragma once

#include "backend/http/transport.h"
#include "backend/http/url.h"
#include "base/result.h"
#include "platform/socket.h"
#include "platform/socket_owner.h"

namespace tessor::backend::http {

// Where the client learns who owns the other end of a connection: the system, or a test's table.
class OwnerLookup {
 public:
  virtual ~OwnerLookup() = default;
  virtual platform::SocketOwner owner_of_peer(platform::SocketHandle connected) const = 0;
  virtual platform::UserId own_user() const = 0;
};

// The system's own answers (platform::peer_socket_owner and platform::current_user).
const OwnerLookup& system_owner_lookup();

// Whether a program owned by `owner` may receive the requests of a bridge run by `own`.
bool may_receive_requests(const platform::SocketOwner& owner, const platform::UserId& own);

// Asks `owners` about the other end of `connected`, which was opened to `target`; Done, or the
// failure "the program listening on HOST:PORT belongs to another user". One question per call.
Result<Done> check_peer_owner(const OwnerLookup& owners, platform::SocketHandle connected,
                              const Url& target);

}  // namespace tessor::backend::http
