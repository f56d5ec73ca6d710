// The owner check in the HTTP client, with the system's lookup replaced by a script: a program
// of another user gets not one byte, whichever connection of the call reaches it (the first or a
// redirect's), the refusal is plain (the port is not followed), and proxies are not asked about.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/http/client.h"
#include "platform/socket.h"
#include "scripted_server.h"
#include "support/test_proxies.h"

namespace {

using tessor::FailureKind;
using tessor::backend::http::OwnerLookup;
using tessor::backend::http::post;
using tessor::backend::http::ProxySettings;
using tessor::platform::SocketOwner;
using tessor::platform::UserId;
using tessor::sim::ScriptedReply;
using tessor::sim::ScriptedServer;
using tessor::test::TestProxy;
namespace platform = tessor::platform;

const UserId bridge_user{"1000", false};
const UserId other_user{"1001", false};

SocketOwner owned_by(const UserId& user) {
  return SocketOwner{SocketOwner::Kind::user, user};
}

// Answers the questions in turn from a list (the last answer repeats), and counts them.
class ScriptedOwners final : public OwnerLookup {
 public:
  explicit ScriptedOwners(std::vector<SocketOwner> answers) : answers_(std::move(answers)) {}
  SocketOwner owner_of_peer(platform::SocketHandle) const override {
    std::size_t at = questions < answers_.size() ? questions : answers_.size() - 1;
    ++questions;
    return answers_[at];
  }
  UserId own_user() const override { return bridge_user; }

  mutable std::size_t questions = 0;

 private:
  std::vector<SocketOwner> answers_;
};

// A loopback listener that takes connections and counts every byte received on them, until it
// is destroyed.
class CountingListener {
 public:
  CountingListener() {
    auto listener = platform::listen_on_loopback(0, 8);
    EXPECT_TRUE(listener) << (listener ? "" : listener.error());
    if (!listener) return;
    listener_ = listener.value();
    port_ = platform::local_port(listener_);
    auto stop = platform::socket_pair();
    EXPECT_TRUE(stop);
    if (!stop) return;
    stop_ = stop.value();
    thread_ = std::thread([this] { run(); });
  }
  ~CountingListener() {
    if (thread_.joinable()) {
      (void)platform::send_all(stop_.first, "x");
      thread_.join();
    }
    platform::close_socket(stop_.first);
    platform::close_socket(stop_.second);
    platform::close_socket(listener_);
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t bytes() const { return bytes_; }
  // Waits up to ten seconds until `count` connections have been taken and closed by the client;
  // whether they were.
  bool wait_for_closed_connections(std::size_t count) const {
    for (int waited = 0; closed_ < count && waited < 10000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return closed_ == count;
  }

 private:
  void run() {
    while (true) {
      platform::SocketWait waiting[2] = {{listener_, platform::readable, 0},
                                         {stop_.second, platform::readable, 0}};
      if (platform::wait_for_sockets(waiting, -1) < 0 || waiting[1].ready != 0) return;
      platform::SocketHandle accepted = platform::accept_connection(listener_);
      if (accepted == platform::no_socket) continue;
      // Until the client closes (it writes nothing first, so that comes at once) or the stop.
      char buffer[4096];
      while (true) {
        platform::SocketWait peer[2] = {{accepted, platform::readable, 0},
                                        {stop_.second, platform::readable, 0}};
        if (platform::wait_for_sockets(peer, -1) < 0 || peer[1].ready != 0) {
          platform::close_socket(accepted);
          return;
        }
        platform::Transfer got = platform::receive_some(accepted, buffer, sizeof buffer);
        // A byte is the fault shown: closing then keeps a client that wrote from waiting.
        bytes_ += got.bytes;
        if (got.error != 0 || got.bytes == 0 || bytes_ != 0) break;
      }
      platform::close_socket(accepted);
      ++closed_;
    }
  }

  platform::SocketHandle listener_ = platform::no_socket;
  std::pair<platform::SocketHandle, platform::SocketHandle> stop_{platform::no_socket,
                                                                  platform::no_socket};
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> closed_{0};
  std::atomic<std::size_t> bytes_{0};
  std::thread thread_;
};

const char* no_variables(const char*) {
  return nullptr;
}

TEST(OwnerCheck, SendsNothingToAProgramOfAnotherUser) {
  auto application = ScriptedServer::start();
  ASSERT_TRUE(application) << application.error();
  ScriptedServer& server = *application.value();
  CountingListener foreign;
  ASSERT_NE(foreign.port(), 0);
  const std::string foreign_url = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/mcp/x";
  server.set_default_reply(ScriptedReply::json(R"({"ok":true})"));
  server.set_reply("/again-307", ScriptedReply::redirect(server.base_url() + "/mcp/x", 307));
  server.set_reply("/to-foreign-302", ScriptedReply::redirect(foreign_url, 302));
  const std::string refusal =
      "the program listening on 127.0.0.1:" + std::to_string(foreign.port()) +
      " belongs to another user";

  const SocketOwner ours = owned_by(bridge_user);
  const SocketOwner theirs = owned_by(other_user);
  const struct {
    const char* name;
    std::string url;
    std::vector<SocketOwner> owners;
    std::string outcome;  // "sent", or the failure text
    std::size_t questions;
    std::size_t application_requests;
  } rows[] = {
      {"first connection", foreign_url, {theirs}, refusal, 1, 0},
      {"kept from this user",
       foreign_url,
       {SocketOwner{SocketOwner::Kind::not_this_user, {}}},
       refusal,
       1,
       0},
      // The body goes to the first origin alone, but each connection to it is asked about anew.
      {"a 307 redirect's connection",
       server.base_url() + "/again-307",
       {ours, theirs},
       "the program listening on 127.0.0.1:" + std::to_string(server.port()) +
           " belongs to another user",
       2,
       1},
      {"a 302 redirect's connection",
       server.base_url() + "/to-foreign-302",
       {ours, theirs},
       refusal,
       2,
       1},
      {"this user's program", server.base_url() + "/mcp/x", {ours}, "sent", 1, 1},
      {"the system's program",
       server.base_url() + "/mcp/x",
       {owned_by(UserId{"0", true})},
       "sent",
       1,
       1},
      {"owner unknown", server.base_url() + "/mcp/x", {SocketOwner{}}, "sent", 1, 1},
  };
  const ProxySettings no_proxy = ProxySettings::from_environment(no_variables);
  for (const auto& row : rows) {
    server.clear_requests();
    ScriptedOwners owners(row.owners);
    auto response =
        post(row.url, "application/json", R"({"password":"hunter2"})", no_proxy, nullptr, owners);
    EXPECT_EQ(response ? "sent" : response.error(), row.outcome) << row.name;
    // Plain: the caller does not take it for an application gone from its port.
    if (!response) {
      EXPECT_EQ(response.failure_kind(), FailureKind::plain) << row.name;
    }
    EXPECT_EQ(owners.questions, row.questions) << row.name;
    EXPECT_EQ(server.request_count(), row.application_requests) << row.name;
  }
  // The refused connections were made, and closed without a byte.
  EXPECT_TRUE(foreign.wait_for_closed_connections(3));
  EXPECT_EQ(foreign.bytes(), 0u);
}

TEST(OwnerCheck, AsksNothingAboutAProxysConnection) {
  auto application = ScriptedServer::start();
  ASSERT_TRUE(application) << application.error();
  application.value()->set_default_reply(ScriptedReply::json(R"({"ok":true})"));
  for (TestProxy::Kind kind : {TestProxy::Kind::http, TestProxy::Kind::socks}) {
    auto proxy = TestProxy::start(kind);
    ASSERT_TRUE(proxy) << proxy.error();
    static std::string proxy_url;
    proxy_url =
        (kind == TestProxy::Kind::http ? "http://" : "socks5h://") + proxy.value()->address();
    ProxySettings proxies = ProxySettings::from_environment([](const char* name) -> const char* {
      return std::string_view(name) == "ALL_PROXY" ? proxy_url.c_str() : nullptr;
    });
    ScriptedOwners owners({owned_by(other_user)});
    auto response = post(application.value()->base_url() + "/mcp/x", "application/json", "{}",
                         proxies, nullptr, owners);
    EXPECT_TRUE(response) << proxy_url << ": " << (response ? "" : response.error());
    EXPECT_EQ(owners.questions, 0u) << proxy_url;
  }
  EXPECT_EQ(application.value()->request_count(), 2u);
}

}  // namespace
