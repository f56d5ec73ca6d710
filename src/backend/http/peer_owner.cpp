// The owner check before a request is written, over a lookup that tests can replace.
#include "backend/http/peer_owner.h"

#include <string>

namespace tessor::backend::http {
namespace {

class SystemOwnerLookup final : public OwnerLookup {
 public:
  platform::SocketOwner owner_of_peer(platform::SocketHandle connected) const override {
    return platform::peer_socket_owner(connected);
  }
  platform::UserId own_user() const override { return platform::current_user(); }
};

}  // namespace

const OwnerLookup& system_owner_lookup() {
  static const SystemOwnerLookup lookup;
  return lookup;
}

bool may_receive_requests(const platform::SocketOwner& owner, const platform::UserId& own) {
  switch (owner.kind) {
    case platform::SocketOwner::Kind::unknown:
      return true;
    case platform::SocketOwner::Kind::not_this_user:
      return false;
    case platform::SocketOwner::Kind::user:
      break;
  }
  return owner.user == own || owner.user.is_system;
}

Result<Done> check_peer_owner(const OwnerLookup& owners, platform::SocketHandle connected,
                              const Url& target) {
  platform::SocketOwner owner = owners.owner_of_peer(connected);
  // The bridge's own user is asked for only when there is someone to compare it with.
  if (owner.kind == platform::SocketOwner::Kind::unknown) return Done{};
  if (may_receive_requests(owner, owners.own_user())) return Done{};
  return fail("the program listening on " + target.host_and_port() + " belongs to another user");
}

}  // namespace tessor::backend::http
