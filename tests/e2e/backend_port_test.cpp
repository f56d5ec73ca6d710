// Following the application to a new port: after a refused connection the port file is read
// again, once. Real loopback servers and proxies, a temporary APPDATA, and call_backend as the
// exchange; each row records the ports tried (one connection each) and the text that results.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend_port.h"
#include "backend/backend_request.h"
#include "json/writer.h"
#include "platform/environment.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/socket.h"
#include "scripted_server.h"
#include "support/loopback.h"
#include "support/system.h"
#include "support/test_proxies.h"

namespace {

using tessor::backend::BackendPort;
using tessor::sim::ScriptedReply;
using tessor::sim::ScriptedServer;
using tessor::test::TestProxy;
using tessor::test::unused_port;
namespace json = tessor::json;
namespace platform = tessor::platform;

std::unique_ptr<ScriptedServer> start_server() {
  auto server = ScriptedServer::start();
  EXPECT_TRUE(server.ok()) << server.error();
  return server.ok() ? std::move(server).value() : nullptr;
}

// The port file under a temporary APPDATA, and no proxy variable set; the environment is put
// back afterwards.
class FollowPort : public ::testing::Test {
 protected:
  static constexpr const char* variables[] = {
      "APPDATA",     "HOME",       "ALL_PROXY",  "all_proxy", "HTTPS_PROXY",
      "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",  "no_proxy"};

  void SetUp() override {
    for (const char* name : variables) {
      saved_[name] = platform::environment_variable(name);
      platform::set_environment_variable(name, std::nullopt);
    }
    platform::set_environment_variable("APPDATA", folder_.text());
    port_file_ = folder_.text();
    platform::join_path(port_file_, "Tessor");
    std::filesystem::create_directories(tessor::test::utf8_path(port_file_));
    platform::join_path(port_file_, "mcp-port");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_)
      platform::set_environment_variable(name.c_str(), value);
  }

  void remove_port_file() { std::filesystem::remove_all(tessor::test::utf8_path(port_file_)); }
  void write_port_file(const std::string& content) {
    remove_port_file();
    std::ofstream(tessor::test::utf8_path(port_file_), std::ios::binary) << content;
  }

  tessor::test::TemporaryFolder folder_{"tessor-follow-port"};
  std::string port_file_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(FollowPort, ReadsThePortFileAgainOnlyAfterARefusedDirectConnection) {
  // The application after its restart, on a new port.
  auto moved = start_server();
  ASSERT_TRUE(moved);
  moved->set_default_reply(ScriptedReply::json(R"({"ok":true,"data":"moved"})"));
  // The application before it, in the states it may be found in.
  auto resetting = start_server();
  ASSERT_TRUE(resetting);
  ScriptedReply reset;
  reset.reset_connection = true;
  resetting->set_default_reply(reset);
  auto erring = start_server();
  ASSERT_TRUE(erring);
  erring->set_default_reply(ScriptedReply::with_status(500, R"({"ok":true})"));
  auto answering = start_server();
  ASSERT_TRUE(answering);
  answering->set_default_reply(ScriptedReply::json(R"({"ok":true,"data":"here"})"));
  const std::uint16_t closed = unused_port();
  std::uint16_t also_closed = unused_port();
  while (also_closed == closed) also_closed = unused_port();
  auto redirecting = start_server();
  ASSERT_TRUE(redirecting);
  redirecting->set_default_reply(
      ScriptedReply::redirect("http://127.0.0.1:" + std::to_string(closed) + "/mcp/x", 302));
  auto http_proxy = TestProxy::start(TestProxy::Kind::http);
  ASSERT_TRUE(http_proxy.ok()) << http_proxy.error();
  auto socks_proxy = TestProxy::start(TestProxy::Kind::socks);
  ASSERT_TRUE(socks_proxy.ok()) << socks_proxy.error();
  const std::uint16_t closed_proxy = unused_port();

  // The system's texts are those of this system (ECONNREFUSED or WSAECONNREFUSED, and so on).
  const std::string failed = "failure: HTTP request to Tessor failed: ";
  const std::string refused =
      failed + "io: " + platform::os_error_text(platform::connection_refused_error());
  // Where resets cannot be counted on (wine sends one at times and closes in order at others),
  // the reset row checks the step only: either way the failure is plain.
  const bool resets_vary = tessor::test::why_resets_cannot_be_sent().has_value();
  const std::string reset_text =
      resets_vary ? failed + "io: "
                  : failed + "io: " + platform::os_error_text(platform::connection_reset_error());

  enum class File { names, same, missing, folder, not_a_port };
  struct Row {
    const char* name;
    std::uint16_t held;
    File file;
    std::uint16_t named;  // the port the file names (File::names)
    std::map<std::string, std::string> environment;
    std::vector<std::uint16_t> tried;
    std::string outcome;
    std::uint16_t held_after;
    bool outcome_is_a_prefix = false;
  };
  const std::uint16_t fresh = moved->port();
  const Row rows[] = {
      {"refused, the file names a new port",
       closed,
       File::names,
       fresh,
       {},
       {closed, fresh},
       R"(ok: "moved")",
       fresh},
      {"refused, the file names the same port",
       closed,
       File::same,
       0,
       {},
       {closed},
       refused,
       closed},
      {"refused, no file", closed, File::missing, 0, {}, {closed}, refused, closed},
      {"refused, a folder in the file's place",
       closed,
       File::folder,
       0,
       {},
       {closed},
       refused,
       closed},
      {"refused, the file holds no port",
       closed,
       File::not_a_port,
       0,
       {},
       {closed},
       refused,
       closed},
      {"refused, and refused at the new port too",
       closed,
       File::names,
       also_closed,
       {},
       {closed, also_closed},
       refused,
       also_closed},
      {"answered: the file is not read",
       answering->port(),
       File::names,
       fresh,
       {},
       {answering->port()},
       R"(ok: "here")",
       answering->port()},
      {"reset",
       resetting->port(),
       File::names,
       fresh,
       {},
       {resetting->port()},
       reset_text,
       resetting->port(),
       resets_vary},
      {"status 500",
       erring->port(),
       File::names,
       fresh,
       {},
       {erring->port()},
       failed + "http status: 500",
       erring->port()},
      {"a redirect to a closed port",
       redirecting->port(),
       File::names,
       fresh,
       {},
       {redirecting->port()},
       refused,
       redirecting->port()},
      {"an http proxy that refuses",
       closed,
       File::names,
       fresh,
       {{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(closed_proxy)}},
       {closed},
       failed + "io: cannot connect to proxy 127.0.0.1:" + std::to_string(closed_proxy) + ": " +
           platform::os_error_text(platform::connection_refused_error()),
       closed},
      {"an http proxy that finds the port closed",
       closed,
       File::names,
       fresh,
       {{"HTTP_PROXY", "http://" + http_proxy.value()->address()}},
       {closed},
       failed + "http status: 502",
       closed},
      {"a SOCKS5 proxy that finds the port closed",
       closed,
       File::names,
       fresh,
       {{"ALL_PROXY", "socks5://" + socks_proxy.value()->address()}},
       {closed},
       failed + "proxy: the SOCKS5 proxy could not connect: connection refused",
       closed},
  };
  for (const Row& row : rows) {
    switch (row.file) {
      case File::names:
        write_port_file(std::to_string(row.named) + "\n");
        break;
      case File::same:
        write_port_file(std::to_string(row.held));
        break;
      case File::missing:
        remove_port_file();
        break;
      case File::folder:
        remove_port_file();
        std::filesystem::create_directory(tessor::test::utf8_path(port_file_));
        break;
      case File::not_a_port:
        write_port_file("tessor");
        break;
    }
    for (const auto& [name, value] : row.environment) {
      platform::set_environment_variable(name.c_str(), value);
    }
    const std::size_t moved_before = moved->request_count();

    BackendPort port(row.held);
    std::vector<std::uint16_t> tried;
    auto reply = port.reach([&](std::uint16_t at) {
      tried.push_back(at);
      return tessor::backend::call_backend(at, "/mcp/x", json::Value::viewing_members({}));
    });
    const std::string outcome =
        reply ? "ok: " + json::to_compact_text(reply.value().root()) : "failure: " + reply.error();

    EXPECT_EQ(tried, row.tried) << row.name;
    if (row.outcome_is_a_prefix) {
      EXPECT_TRUE(outcome.starts_with(row.outcome)) << row.name << ": " << outcome;
    } else {
      EXPECT_EQ(outcome, row.outcome) << row.name;
    }
    EXPECT_EQ(port.current(), row.held_after) << row.name;
    const bool reached_moved = row.tried.size() == 2 && row.tried[1] == fresh;
    EXPECT_EQ(moved->request_count() - moved_before, reached_moved ? 1u : 0u) << row.name;
    for (const auto& [name, value] : row.environment) {
      platform::set_environment_variable(name.c_str(), std::nullopt);
    }
  }
}

// Once followed, the new port is the one every later call goes to, at once.
TEST_F(FollowPort, KeepsTheNewPortForLaterCalls) {
  auto moved = start_server();
  ASSERT_TRUE(moved);
  moved->set_default_reply(ScriptedReply::json(R"({"ok":true,"data":"moved"})"));
  write_port_file(std::to_string(moved->port()));
  const std::uint16_t closed = unused_port();

  BackendPort port(closed);
  std::vector<std::uint16_t> tried;
  auto exchange = [&](std::uint16_t at) {
    tried.push_back(at);
    return tessor::backend::call_backend(at, "/mcp/x", json::Value());
  };
  ASSERT_TRUE(port.reach(exchange).ok());
  remove_port_file();
  ASSERT_TRUE(port.reach(exchange).ok());
  EXPECT_EQ(tried, (std::vector<std::uint16_t>{closed, moved->port(), moved->port()}));
  EXPECT_EQ(moved->request_count(), 2u);
}

}  // namespace
