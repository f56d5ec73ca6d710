// --check on its road, in the process: run_check against a scripted application on loopback,
// with the owner lookup and the proxy settings put in, and the port file read by a test's reader.
#include "cli/check.h"

#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "backend/http/peer_owner.h"
#include "backend/http/proxy.h"
#include "platform/socket_owner.h"
#include "scripted_server.h"

namespace tessor::cli {
namespace {

using platform::SocketOwner;
using platform::UserId;

class FixedOwners final : public backend::http::OwnerLookup {
 public:
  explicit FixedOwners(SocketOwner owner) : owner_(std::move(owner)) {}
  SocketOwner owner_of_peer(platform::SocketHandle) const override {
    ++questions;
    return owner_;
  }
  UserId own_user() const override { return UserId{"1000", false}; }

  mutable int questions = 0;

 private:
  SocketOwner owner_;
};

// What the test's port file names: the port at first, then (after a refusal) `moved_to`.
std::uint16_t port_in_file = 0;
std::uint16_t moved_to = 0;
int port_file_reads = 0;

Result<std::uint16_t> read_test_port() {
  ++port_file_reads;
  if (port_file_reads > 1 && moved_to != 0) return moved_to;
  if (port_in_file == 0) return fail("Cannot read MCP port file at /data/mcp-port: gone");
  return port_in_file;
}
std::optional<std::string> test_port_file() {
  return "/data/mcp-port";
}

// A port that refuses: one a listener had a moment ago.
std::uint16_t refusing_port() {
  auto closed = sim::ScriptedServer::start();
  return closed ? closed.value()->port() : 1;
}

const char* no_variables(const char*) {
  return nullptr;
}

class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = sim::ScriptedServer::start();
    ASSERT_TRUE(started) << started.error();
    application_ = std::move(started).value();
    // The answer names a host and a user: neither may be shown.
    application_->set_reply(
        "/mcp/sessions",
        sim::ScriptedReply::json(
            R"({"ok":true,"data":[{"host":"secret-db.internal","username":"alice"}]})"));
    port_in_file = application_->port();
    moved_to = 0;
    port_file_reads = 0;
  }

  CheckOutcome check(const backend::http::OwnerLookup& owners,
                     const backend::http::ProxySettings& proxies = direct_) {
    CheckRoad road;
    road.find_port = read_test_port;
    road.port_file = test_port_file;
    road.route.owners = &owners;
    road.route.proxies = &proxies;
    return run_check(road);
  }

  std::string head(std::uint16_t port) const {
    return "port file: /data/mcp-port\nport: " + std::to_string(port) + "\n";
  }

  static inline const backend::http::ProxySettings direct_ =
      backend::http::ProxySettings::from_environment(no_variables);
  std::unique_ptr<sim::ScriptedServer> application_;
};

const std::regex answered(
    "Tessor: answered list_sessions in [0-9]+\\.[0-9] ms with a text result of [0-9]+ bytes "
    "\\(not shown: it may name hosts and users\\)\n");

TEST_F(Check, SaysWhoseListenerItIsAndCallsOnlyOneThatMayReceiveCalls) {
  const std::string port = std::to_string(application_->port());
  using Kind = SocketOwner::Kind;
  const std::string system_owner = std::string(platform::system_user_name()) + "'s";
  const struct {
    const char* name;
    Kind kind;
    const char* user;  // the owner's uid, when the system names one
    bool system;
    const char* listener;  // the listener line's value
    bool called;
  } rows[] = {
      {"yours", Kind::user, "1000", false, "yours", true},
      {"the system's", Kind::user, "0", true, system_owner.c_str(), true},
      {"not known", Kind::unknown, "", false,
       "not known (the system does not say); the bridge sends the calls all the same", true},
      {"another user's", Kind::user, "1001", false, "another user's: the bridge sends it nothing",
       false},
      {"hidden from this user", Kind::not_this_user, "", false,
       "another user's (the system will not say whose): the bridge sends it nothing", false},
  };
  for (const auto& row : rows) {
    application_->clear_requests();
    FixedOwners owners(SocketOwner{row.kind, UserId{row.user, row.system}});
    CheckOutcome outcome = check(owners);
    EXPECT_EQ(owners.questions, 1) << row.name;
    const std::string expected_head = head(application_->port()) +
                                      "route: direct to 127.0.0.1:" + port +
                                      "\nlistener: " + std::string(row.listener) + "\n";
    ASSERT_EQ(outcome.report.substr(0, expected_head.size()), expected_head) << row.name;
    const std::string rest = outcome.report.substr(expected_head.size());
    if (row.called) {
      EXPECT_EQ(outcome.failure, "") << row.name;
      EXPECT_TRUE(std::regex_match(rest, answered)) << row.name << ": " << rest;
      ASSERT_EQ(application_->request_count(), 1u) << row.name;
      EXPECT_EQ(application_->requests()[0].path, "/mcp/sessions");
      EXPECT_EQ(application_->requests()[0].body, "{}");
    } else {
      EXPECT_EQ(rest, "") << row.name;
      EXPECT_EQ(outcome.failure,
                "HTTP request to Tessor failed: the program listening on "
                "127.0.0.1:" +
                    port + " belongs to another user")
          << row.name;
      EXPECT_EQ(application_->request_count(), 0u) << row.name;
    }
    for (const char* secret : {"secret-db", "alice"}) {
      EXPECT_EQ(outcome.report.find(secret), std::string::npos) << row.name << ": " << secret;
    }
  }
}

TEST_F(Check, GoesThroughTheEnvironmentsProxyAndDoesNotAskWhoListens) {
  auto proxy = sim::ScriptedServer::start();
  ASSERT_TRUE(proxy) << proxy.error();
  proxy.value()->set_default_reply(sim::ScriptedReply::json(R"({"ok":true,"data":[]})"));
  static std::string proxy_address;
  proxy_address = "http://user:hunter2@127.0.0.1:" + std::to_string(proxy.value()->port());
  const auto settings = backend::http::ProxySettings::from_environment([](const char* name) {
    return std::string_view(name) == "HTTP_PROXY" ? proxy_address.c_str() : nullptr;
  });
  FixedOwners owners({SocketOwner::Kind::user, {"1001", false}});
  CheckOutcome outcome = check(owners, settings);
  EXPECT_EQ(outcome.failure, "");
  const std::string expected_head =
      head(application_->port()) +
      "route: through the proxy http://127.0.0.1:" + std::to_string(proxy.value()->port()) +
      " (from HTTP_PROXY; NO_PROXY does not list 127.0.0.1)\n"
      "listener: not checked: the proxy receives the calls\n";
  ASSERT_EQ(outcome.report.substr(0, expected_head.size()), expected_head);
  EXPECT_TRUE(std::regex_match(outcome.report.substr(expected_head.size()), answered))
      << outcome.report;
  EXPECT_EQ(owners.questions, 0);
  EXPECT_EQ(proxy.value()->request_count(), 1u);
  EXPECT_EQ(application_->request_count(), 0u);
  EXPECT_EQ(outcome.report.find("hunter2"), std::string::npos);
}

TEST_F(Check, FollowsTheApplicationToItsNewPortAsACallDoes) {
  const std::uint16_t refused = refusing_port();
  port_in_file = refused;
  moved_to = application_->port();
  FixedOwners owners({SocketOwner::Kind::user, {"1000", false}});
  CheckOutcome outcome = check(owners);
  EXPECT_EQ(outcome.failure, "");
  const std::string expected_head =
      head(refused) + "route: direct to 127.0.0.1:" + std::to_string(refused) +
      "\nport: refused at " + std::to_string(refused) + "; the port file now names " +
      std::to_string(moved_to) + ", and the call went there\nlistener: yours\n";
  ASSERT_EQ(outcome.report.substr(0, expected_head.size()), expected_head) << outcome.report;
  EXPECT_TRUE(std::regex_match(outcome.report.substr(expected_head.size()), answered));
  EXPECT_EQ(application_->request_count(), 1u);
}

TEST_F(Check, FailsWithTheBridgesOwnTexts) {
  FixedOwners owners({SocketOwner::Kind::user, {"1000", false}});
  // Nothing listening: the bridge's refusal text, after the port file was read again.
  const std::uint16_t refused = refusing_port();
  port_in_file = refused;
  CheckOutcome nothing = check(owners);
  EXPECT_EQ(nothing.report, head(refused) + "route: direct to 127.0.0.1:" +
                                std::to_string(refused) + "\nlistener: none reached\n");
  EXPECT_EQ(nothing.failure.rfind("HTTP request to Tessor failed: io: ", 0), 0u) << nothing.failure;
  EXPECT_EQ(port_file_reads, 2);
  EXPECT_EQ(owners.questions, 0);

  // No port: the start-up failure, and nothing more.
  port_in_file = 0;
  CheckOutcome no_port = check(owners);
  EXPECT_EQ(no_port.report, "port file: /data/mcp-port\n");
  EXPECT_EQ(no_port.failure, "Cannot read MCP port file at /data/mcp-port: gone");

  // The application's own refusal of the call.
  port_in_file = application_->port();
  application_->set_reply("/mcp/sessions",
                          sim::ScriptedReply::json(R"({"ok":false,"error":"not signed in"})"));
  CheckOutcome refused_call = check(owners);
  EXPECT_EQ(refused_call.failure, "not signed in");
}

}  // namespace
}  // namespace tessor::cli
