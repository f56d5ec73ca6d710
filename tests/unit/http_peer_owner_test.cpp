// The owner check before a request is written: the decision over the owner found and the
// bridge's own user, the failure text, and the system's lookup on a connection of our own.
#include <gtest/gtest.h>

#include <string>

#include "backend/http/peer_owner.h"
#include "platform/socket.h"
#include "platform/socket_owner.h"
#include "support/system.h"

namespace tessor::backend::http {
namespace {

using platform::SocketOwner;
using platform::UserId;

SocketOwner owned_by(UserId user) {
  return SocketOwner{SocketOwner::Kind::user, std::move(user)};
}

TEST(PeerOwner, RefusesOnlyAProgramKnownToBelongToAnotherUser) {
  const UserId alice{"1000", false};
  const UserId bob{"1001", false};
  const UserId root{"0", true};
  const struct {
    const char* name;
    SocketOwner owner;
    UserId own;
    bool allowed;
  } rows[] = {
      {"same user", owned_by(alice), alice, true},
      {"another user", owned_by(bob), alice, false},
      {"the system", owned_by(root), alice, true},
      {"the system, run by the system", owned_by(root), root, true},
      {"another user, bridge run by the system", owned_by(bob), root, false},
      {"not found", SocketOwner{}, alice, true},
      {"kept from this user", SocketOwner{SocketOwner::Kind::not_this_user, {}}, alice, false},
      // Only the key tells users apart; the flag says what the key stands for.
      {"same key", owned_by(UserId{"1000", true}), alice, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(may_receive_requests(row.owner, row.own), row.allowed) << row.name;
  }
}

// Answers every question with one owner, as a table row would.
class FixedOwnerLookup final : public OwnerLookup {
 public:
  FixedOwnerLookup(SocketOwner owner, UserId own)
      : owner_(std::move(owner)), own_(std::move(own)) {}
  SocketOwner owner_of_peer(platform::SocketHandle) const override {
    ++questions;
    return owner_;
  }
  UserId own_user() const override { return own_; }

  mutable int questions = 0;

 private:
  SocketOwner owner_;
  UserId own_;
};

TEST(PeerOwner, NamesTheAddressAndPortOfARefusedProgram) {
  const FixedOwnerLookup foreign(owned_by(UserId{"1001", false}), UserId{"1000", false});
  const FixedOwnerLookup own(owned_by(UserId{"1000", false}), UserId{"1000", false});
  const struct {
    const char* url;
    const OwnerLookup& owners;
    std::string outcome;
  } rows[] = {
      {"http://127.0.0.1:8123/mcp/x", foreign,
       "the program listening on 127.0.0.1:8123 belongs to another user"},
      {"http://[::1]:80/", foreign, "the program listening on [::1]:80 belongs to another user"},
      {"http://localhost:9/", foreign,
       "the program listening on localhost:9 belongs to another user"},
      {"http://127.0.0.1:8123/mcp/x", own, "allowed"},
  };
  for (const auto& row : rows) {
    auto url = parse_url(row.url);
    ASSERT_TRUE(url) << row.url;
    auto checked = check_peer_owner(row.owners, platform::no_socket, url.value());
    EXPECT_EQ(checked ? "allowed" : checked.error(), row.outcome) << row.url;
    if (!checked) {
      EXPECT_EQ(checked.failure_kind(), FailureKind::plain) << row.url;
    }
  }
}

// The system's own lookup on a connection to a listener of this process: this user, or, where
// the system cannot tell, nothing at all (never another user).
TEST(PeerOwner, FindsThisUserBehindAListenerOfOurOwn) {
  auto listener = platform::listen_on_loopback(0, 4);
  ASSERT_TRUE(listener) << listener.error();
  auto addresses = platform::look_up("127.0.0.1", platform::local_port(listener.value()), true);
  ASSERT_TRUE(addresses && !addresses.value().empty());
  platform::SocketHandle client = platform::no_socket;
  ASSERT_EQ(platform::connect_socket(addresses.value().front(), client), 0);

  // Before the connection is accepted, and after; the system is asked even where the bridge
  // knows that it cannot tell (under wine).
  SocketOwner queued = platform::ask_system_for_peer_socket_owner(client);
  platform::SocketHandle accepted = platform::accept_connection(listener.value());
  SocketOwner taken = platform::ask_system_for_peer_socket_owner(client);
  SocketOwner as_the_bridge_asks = platform::peer_socket_owner(client);
  const UserId own = platform::current_user();
  platform::close_socket(accepted);
  platform::close_socket(client);
  platform::close_socket(listener.value());

  EXPECT_FALSE(own.key.empty());
  for (const SocketOwner* owner : {&queued, &taken, &as_the_bridge_asks}) {
    const char* when = owner == &queued ? "queued" : owner == &taken ? "accepted" : "as asked";
    if (auto why = test::why_socket_owners_are_unknown()) {
      // Then the call goes ahead as it always did.
      EXPECT_EQ(owner->kind, SocketOwner::Kind::unknown) << when << ": " << *why;
      EXPECT_TRUE(may_receive_requests(*owner, own)) << when;
      continue;
    }
    EXPECT_EQ(owner->kind, SocketOwner::Kind::user) << when;
    EXPECT_EQ(owner->user.key, own.key) << when;
    EXPECT_EQ(owner->user.is_system, own.is_system) << when;
    EXPECT_TRUE(may_receive_requests(*owner, own)) << when;
  }
}

}  // namespace
}  // namespace tessor::backend::http
