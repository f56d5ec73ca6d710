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

// A failed start is recorded with EXPECT, because gtest's ASSERT macros work only in functions
// returning void. The caller gets null and must check it with ASSERT_TRUE before using the server.
std::unique_ptr<ScriptedServer> start_server() {
  auto server = ScriptedServer::start();
  EXPECT_TRUE(server.ok()) << server.error();
  return server.ok() ? std::move(server).value() : nullptr;
}

// The port file under a temporary APPDATA, and no proxy variable set; the environment is put
// back afterwards.
class FollowPort : public ::testing::Test {
 protected:
  // Each of these is cleared before a test. An inherited proxy setting could send the loopback
  // calls through that proxy, and as the proxy rows below show, that changes both the ports tried
  // and the texts.
  static constexpr const char* variables[] = {
      "APPDATA",     "HOME",       "ALL_PROXY",  "all_proxy", "HTTPS_PROXY",
      "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",  "no_proxy"};

  void SetUp() override {
    for (const char* name : variables) {
      // The value has to be read before the next line clears it; an empty optional stands for a
      // variable that was not set.
      saved_[name] = platform::environment_variable(name);
      platform::set_environment_variable(name, std::nullopt);
    }
    platform::set_environment_variable("APPDATA", folder_.text());
    port_file_ = folder_.text();
    platform::join_path(port_file_, "Tessor");
    // Run while the path still ends at the folder, so the folder exists but the port file does
    // not: each test starts with no port file until it writes one.
    std::filesystem::create_directories(tessor::test::utf8_path(port_file_));
    platform::join_path(port_file_, "mcp-port");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_)
      platform::set_environment_variable(name.c_str(), value);
  }

  // remove_all also deletes a folder standing at this path, which one row creates, and does
  // nothing when the path is already missing.
  void remove_port_file() { std::filesystem::remove_all(tessor::test::utf8_path(port_file_)); }
  void write_port_file(const std::string& content) {
    // A file stream cannot open a path that is a folder, so whatever the row before left there
    // goes first: the "not_a_port" row comes right after the folder row.
    remove_port_file();
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the caller goes on. Binary mode keeps a line feed as one byte on Windows.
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
  // The body claims success on purpose: the expected outcome is "http status: 500", so the status
  // has to win over the body.
  erring->set_default_reply(ScriptedReply::with_status(500, R"({"ok":true})"));
  auto answering = start_server();
  ASSERT_TRUE(answering);
  answering->set_default_reply(ScriptedReply::json(R"({"ok":true,"data":"here"})"));
  const std::uint16_t closed = unused_port();
  // Drawn again until it differs from the first. With equal ports, the row refused at both ports
  // would turn into the one where the file names the held port, which expects one try instead of
  // two.
  std::uint16_t also_closed = unused_port();
  while (also_closed == closed) also_closed = unused_port();
  auto redirecting = start_server();
  ASSERT_TRUE(redirecting);
  // The held port accepts the connection and only the redirect's target refuses. The text equals
  // that of a direct refusal, so the number of tries is what tells the two cases apart.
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
  const bool resets_vary = tessor::test::why_resets_read_as_closes().has_value();
  const std::string reset_text =
      resets_vary ? failed + "io: "
                  : failed + "io: " + platform::os_error_text(platform::connection_reset_error());

  // What the port file holds when the held port has been tried.
  enum class File { names_port, names_held_port, missing, folder, not_a_port };
  struct Row {
    const char* name;
    std::uint16_t held;
    File file;
    // Zero in the rows whose file names no other port; it is read only for File::names_port and
    // when two tries are expected.
    std::uint16_t named;  // the port a file of File::names_port names
    const char* proxy_variable;
    std::string proxy;
    std::size_t tries;  // 1: the held port only; 2: then the named one, which is kept
    std::string outcome;
    bool outcome_is_a_prefix = false;
  };
  const std::uint16_t fresh = moved->port();
  const std::string closed_proxy_url = "http://127.0.0.1:" + std::to_string(closed_proxy);
  // The refusal comes from the proxy and not from the application, so the text names the proxy's
  // address and the port file must stay unread.
  const std::string proxy_refused =
      failed + "io: cannot connect to proxy 127.0.0.1:" + std::to_string(closed_proxy) + ": " +
      platform::os_error_text(platform::connection_refused_error());
  const std::string http_proxy_url = "http://" + http_proxy.value()->address();
  const std::string socks_proxy_url = "socks5://" + socks_proxy.value()->address();
  // Here the proxy itself is reached and reports the refusal in its SOCKS reply, so the text is
  // fixed and holds no system error text.
  const std::string socks_refused =
      failed + "proxy: the SOCKS5 proxy could not connect: connection refused";
  const Row rows[] = {
      {"refused, file names a new port", closed, File::names_port, fresh, nullptr, "", 2,
       R"(ok: "moved")"},
      {"refused, file names the same port", closed, File::names_held_port, 0, nullptr, "", 1,
       refused},
      {"refused, no file", closed, File::missing, 0, nullptr, "", 1, refused},
      {"refused, a folder as the file", closed, File::folder, 0, nullptr, "", 1, refused},
      {"refused, file holds no port", closed, File::not_a_port, 0, nullptr, "", 1, refused},
      {"refused at both ports", closed, File::names_port, also_closed, nullptr, "", 2, refused},
      {"answered: file not read", answering->port(), File::names_port, fresh, nullptr, "", 1,
       R"(ok: "here")"},
      {"reset", resetting->port(), File::names_port, fresh, nullptr, "", 1, reset_text,
       resets_vary},
      {"status 500", erring->port(), File::names_port, fresh, nullptr, "", 1,
       failed + "http status: 500"},
      {"redirect to a closed port", redirecting->port(), File::names_port, fresh, nullptr, "", 1,
       refused},
      {"http proxy refusing", closed, File::names_port, fresh, "HTTP_PROXY", closed_proxy_url, 1,
       proxy_refused},
      {"http proxy, port closed", closed, File::names_port, fresh, "HTTP_PROXY", http_proxy_url, 1,
       failed + "http status: 502"},
      {"SOCKS5 proxy, port closed", closed, File::names_port, fresh, "ALL_PROXY", socks_proxy_url,
       1, socks_refused},
  };
  // The servers are shared by all rows, while the port file, the proxy variable and the
  // BackendPort are set anew for each. The checks in the loop are EXPECTs, so a failing row still
  // reaches the cleanup at its end.
  for (const Row& row : rows) {
    switch (row.file) {
      case File::names_port:
        // The trailing line feed is part of the case: the port must be read correctly with it.
        write_port_file(std::to_string(row.named) + "\n");
        break;
      case File::names_held_port:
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
    if (row.proxy_variable != nullptr) {
      platform::set_environment_variable(row.proxy_variable, row.proxy);
    }
    // The count runs on across rows, so each row compares the difference and not the total.
    const std::size_t moved_before = moved->request_count();

    BackendPort port(row.held);
    std::vector<std::uint16_t> tried;
    auto reply = port.reach([&](std::uint16_t at) {
      // Noted before the exchange, so a refused attempt is recorded too.
      tried.push_back(at);
      return tessor::backend::call_backend(at, "/mcp/x", json::Value::viewing_members({}));
    });
    // The data is printed as JSON, so a string keeps its quotes: the reply "moved" gives ok:
    // "moved".
    const std::string outcome =
        reply ? "ok: " + json::to_compact_text(reply.value().root()) : "failure: " + reply.error();

    std::vector<std::uint16_t> expected_tries = {row.held};
    if (row.tries == 2) expected_tries.push_back(row.named);
    EXPECT_EQ(tried, expected_tries) << row.name;
    if (row.outcome_is_a_prefix) {
      EXPECT_TRUE(outcome.starts_with(row.outcome)) << row.name << ": " << outcome;
    } else {
      EXPECT_EQ(outcome, row.outcome) << row.name;
    }
    // The new port is kept even when it refuses as well: after the row refused at both ports,
    // current() is also_closed and not the held port.
    EXPECT_EQ(port.current(), row.tries == 2 ? row.named : row.held) << row.name;
    // Two tries alone do not mean the moved server was reached: in the row refused at both ports
    // the second try goes to also_closed, so the expected difference is 0.
    const bool reaches_moved = row.tries == 2 && row.named == fresh;
    EXPECT_EQ(moved->request_count() - moved_before, reaches_moved ? 1u : 0u) << row.name;
    if (row.proxy_variable != nullptr) {
      // Cleared here so that the next row does not inherit the proxy.
      platform::set_environment_variable(row.proxy_variable, std::nullopt);
    }
  }
}

// Once followed, the new port is the one every later call goes to, at once.
TEST_F(FollowPort, KeepsTheNewPortForLaterCalls) {
  auto moved = start_server();
  ASSERT_TRUE(moved);
  moved->set_default_reply(ScriptedReply::json(R"({"ok":true,"data":"moved"})"));
  // Written without a line feed, unlike the rows above that name a new port, so both forms of the
  // file are followed.
  write_port_file(std::to_string(moved->port()));
  const std::uint16_t closed = unused_port();

  BackendPort port(closed);
  // Shared by both calls below, so it holds the attempts of the two in order.
  std::vector<std::uint16_t> tried;
  auto exchange = [&](std::uint16_t at) {
    tried.push_back(at);
    return tessor::backend::call_backend(at, "/mcp/x", json::Value());
  };
  ASSERT_TRUE(port.reach(exchange).ok());
  // With the file gone, the second call can succeed only from the port the object already holds.
  remove_port_file();
  ASSERT_TRUE(port.reach(exchange).ok());
  // The first call gives the refused port and then the new one; the second adds the new one alone.
  // The refused attempt never reached the server, hence two requests for three tries.
  EXPECT_EQ(tried, (std::vector<std::uint16_t>{closed, moved->port(), moved->port()}));
  EXPECT_EQ(moved->request_count(), 2u);
}

}  // namespace
