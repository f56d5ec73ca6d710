// The built bridge run by a person: --version and --help with no environment at all and input
// left open, --check against the stand-in and where it fails, and other arguments ignored.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/version.h"
#include "platform/paths.h"
#include "scripted_server.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/system.h"

namespace tessor {
namespace {

using namespace std::chrono_literals;

constexpr auto process_timeout = 60s;
const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";

// The bridge with `arguments`, only `environment` set, and a ping waiting on an input that stays
// open: a bridge that served it would answer and then wait for more.
test::ProcessOutcome run_bridge(std::vector<std::string> arguments,
                                std::map<std::string, std::string> environment,
                                bool close_stdin = false) {
  test::ProcessOptions options;
  options.program = TESSOR_BRIDGE_PATH;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  options.stdin_bytes = ping;
  options.close_stdin = close_stdin;
  auto started = test::ChildProcess::start(std::move(options));
  if (!started) {
    ADD_FAILURE() << started.error();
    return {};
  }
  test::ChildProcess& child = *started.value();
  auto status = child.wait(process_timeout);
  EXPECT_TRUE(status) << "the bridge did not end; it wrote: " << child.stdout_text();
  return {status.value_or(test::ExitStatus{}), child.stdout_text(), child.stderr_text()};
}

// A data folder for APPDATA, with the port file where the bridge looks for it.
class DataFolder {
 public:
  std::string appdata() const { return folder_.text(); }
  std::string port_file() const {
    std::string path = appdata();
    platform::join_path(path, "Tessor");
    platform::join_path(path, "mcp-port");
    return path;
  }
  void write_port(std::uint16_t port) const {
    std::filesystem::create_directories(test::utf8_path(port_file()).parent_path());
    std::ofstream(test::utf8_path(port_file()), std::ios::binary) << port << "\n";
  }

 private:
  test::TemporaryFolder folder_{"tessor-command-line"};
};

TEST(BridgeCommandLine, VersionAndHelpNeedNoEnvironmentAndReadNoInput) {
  auto version = run_bridge({"--version"}, {});
  EXPECT_TRUE(version.status.exited_with(0));
  EXPECT_EQ(version.out, "tessor-mcp-bridge " + std::string(tessor::version) + "\n");
  EXPECT_EQ(version.err, "");

  auto help = run_bridge({"--help"}, {});
  EXPECT_TRUE(help.status.exited_with(0));
  EXPECT_EQ(help.out.rfind(version.out, 0), 0u) << help.out;
  EXPECT_NE(help.out.find("Port file: none: neither APPDATA nor HOME is set\n"), std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("  --check "), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  // With a data folder, the port file it names is the one the bridge would read now.
  DataFolder data;
  auto named = run_bridge({"--help", "--check"}, {{"APPDATA", data.appdata()}});
  EXPECT_TRUE(named.status.exited_with(0));
  EXPECT_NE(named.out.find("Port file: " + data.port_file() + "\n"), std::string::npos)
      << named.out;
}

TEST(BridgeCommandLine, OtherArgumentsAreIgnored) {
  DataFolder data;
  data.write_port(1);  // nothing listens there; a ping needs nothing
  auto served = run_bridge({"--verbose", "-v", "check", "--port=5", "-h"},
                           {{"APPDATA", data.appdata()}}, true);
  EXPECT_TRUE(served.status.exited_with(0));
  EXPECT_EQ(served.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(served.err, "");
}

// The report's lines up to the listener's, for the port file and port given.
std::string report_head(const DataFolder& data, std::uint16_t port) {
  return "port file: " + data.port_file() + "\nport: " + std::to_string(port) +
         "\nroute: direct to 127.0.0.1:" + std::to_string(port) + "\n";
}

const std::regex answered_lines(
    "listener: (yours|not known \\(the system does not say\\); the bridge sends the calls all "
    "the same)\n"
    "Tessor: answered list_sessions in [0-9]+\\.[0-9] ms with a text result of [0-9]+ bytes "
    "\\(not shown: it may name hosts and users\\)\n");

TEST(BridgeCommandLine, CheckReachesTheStandIn) {
  DataFolder data;
  test::ProcessOptions options;
  options.program = TESSOR_SIM_PATH;
  options.environment["APPDATA"] = data.appdata();
  options.stoppable = true;
  auto started = test::ChildProcess::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  test::ChildProcess& sim = *started.value();
  ASSERT_TRUE(sim.wait_for_stdout_lines(2, process_timeout)) << sim.stderr_text();
  std::string port_line;
  std::getline(std::istringstream(sim.stdout_text()) >> std::ws, port_line);
  ASSERT_EQ(port_line.rfind("port: ", 0), 0u) << port_line;
  const auto port = static_cast<std::uint16_t>(std::stoul(port_line.substr(6)));

  auto check = run_bridge({"--check"}, {{"APPDATA", data.appdata()}});
  EXPECT_TRUE(check.status.exited_with(0)) << check.err;
  EXPECT_EQ(check.err, "");
  const std::string head = report_head(data, port);
  ASSERT_EQ(check.out.substr(0, head.size()), head) << check.out;
  EXPECT_TRUE(std::regex_match(check.out.substr(head.size()), answered_lines)) << check.out;
  // The stand-in's sessions are named in its answer; none of it is shown.
  EXPECT_EQ(check.out.find("demo"), std::string::npos) << check.out;
}

TEST(BridgeCommandLine, CheckMakesOneListSessionsCall) {
  auto application = sim::ScriptedServer::start();
  ASSERT_TRUE(application) << application.error();
  application.value()->set_default_reply(sim::ScriptedReply::json(R"({"ok":true,"data":[]})"));
  DataFolder data;
  data.write_port(application.value()->port());
  auto check = run_bridge({"--check"}, {{"APPDATA", data.appdata()}});
  EXPECT_TRUE(check.status.exited_with(0)) << check.err;
  ASSERT_EQ(application.value()->request_count(), 1u);
  EXPECT_EQ(application.value()->requests()[0].method, "POST");
  EXPECT_EQ(application.value()->requests()[0].path, "/mcp/sessions");
  EXPECT_EQ(application.value()->requests()[0].body, "{}");
}

TEST(BridgeCommandLine, CheckFailsWithTheTextTheBridgeWouldGive) {
  DataFolder data;
  // No port file: the bridge's own start-up failure, word for word.
  auto no_file = run_bridge({"--check"}, {{"APPDATA", data.appdata()}});
  auto bridge = run_bridge({}, {{"APPDATA", data.appdata()}});
  EXPECT_TRUE(no_file.status.exited_with(1));
  EXPECT_TRUE(bridge.status.exited_with(1));
  EXPECT_EQ(no_file.err.rfind("tessor-mcp-bridge: Cannot read MCP port file at ", 0), 0u)
      << no_file.err;
  EXPECT_EQ(no_file.err, bridge.err);
  EXPECT_EQ(no_file.out, "port file: " + data.port_file() + "\n");

  // Nothing listening: the text a tool call would get, on one line.
  std::uint16_t refused = 0;
  {
    auto gone = sim::ScriptedServer::start();
    ASSERT_TRUE(gone) << gone.error();
    refused = gone.value()->port();
  }
  data.write_port(refused);
  auto nothing = run_bridge({"--check"}, {{"APPDATA", data.appdata()}});
  EXPECT_TRUE(nothing.status.exited_with(1));
  EXPECT_EQ(nothing.out, report_head(data, refused) + "listener: none reached\n");
  EXPECT_EQ(nothing.err.rfind("tessor-mcp-bridge: HTTP request to Tessor failed: io: ", 0), 0u)
      << nothing.err;
  EXPECT_EQ(nothing.err.find('\n'), nothing.err.size() - 1) << nothing.err;
}

}  // namespace
}  // namespace tessor
