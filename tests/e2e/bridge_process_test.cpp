// The built bridge as a host runs it: requests piped into standard input, the exact bytes on
// standard output and standard error, and the exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "support/child_process.h"

namespace tessor {
namespace {

using namespace std::chrono_literals;

class BridgeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("tessor-bridge-e2e-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_ / ".local/share/tessor");
    write_port_file("1\n");  // nothing listens there; these tests make no tool call
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  void write_port_file(const std::string& content) {
    std::ofstream(home_ / ".local/share/tessor/mcp-port", std::ios::binary) << content;
  }

  test::ProcessOptions options(std::string input) {
    test::ProcessOptions o;
    o.program = TESSOR_BRIDGE_PATH;
    o.environment["HOME"] = home_.string();
    o.stdin_bytes = std::move(input);
    return o;
  }

  test::ProcessOutcome run(std::string input) {
    auto outcome = test::run_process(options(std::move(input)), 60s);
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
    return outcome.ok() ? std::move(outcome).value() : test::ProcessOutcome{};
  }

  std::filesystem::path home_;
};

TEST_F(BridgeProcess, AnswersAConversationByteForByte) {
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
      "\"2025-06-18\",\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}\r\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "\n"
      "   \xE3\x80\x80\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1e2,\"method\":\"prompts/list\"}\n"
      "not json\n"
      "[\"2.0\",7,\"initialize\"]";
  auto outcome = run(input);
  EXPECT_TRUE(outcome.status.exited_with(0));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out,
            "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"capabilities\":{\"tools\":{}},"
            "\"protocolVersion\":\"2024-11-05\",\"serverInfo\":{\"name\":\"tessor-terminal\","
            "\"version\":\"1.0.0\"}}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":100.0,\"error\":{\"code\":-32601,\"message\":\"Method "
            "not found: prompts/list\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse "
            "error: expected ident at line 1 column 2\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"capabilities\":{\"tools\":{}},"
            "\"protocolVersion\":\"2024-11-05\",\"serverInfo\":{\"name\":\"tessor-terminal\","
            "\"version\":\"1.0.0\"}}}\n");
}

TEST_F(BridgeProcess, EndsQuietlyOnEmptyInputAndOnBytesThatAreNotUtf8) {
  auto empty = run("");
  EXPECT_TRUE(empty.status.exited_with(0));
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");

  auto invalid =
      run("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n\xFF\xFE\n"
          "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_TRUE(invalid.status.exited_with(0));
  EXPECT_EQ(invalid.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(invalid.err, "");
}

TEST_F(BridgeProcess, StartUpFailuresWriteOneLineAndReadNothing) {
  const std::string request = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  const std::string port_path = (home_ / ".local/share/tessor/mcp-port").string();
  const struct {
    const char* name;
    std::string port_file;  // empty: no file
    bool home_set;
    std::string expected_err;
  } rows[] = {
      {"missing file", "", true,
       "tessor-mcp-bridge: Cannot read MCP port file at " + port_path +
           ": No such file or directory (os error 2) \u2014 is Tessor running?\n"},
      {"no data folder", "8080", false, "tessor-mcp-bridge: Cannot determine data directory\n"},
      {"bad content", "80 80", true,
       "tessor-mcp-bridge: Invalid port in MCP port file: invalid digit found in string\n"},
      {"empty content", " \n", true,
       "tessor-mcp-bridge: Invalid port in MCP port file: cannot parse integer from empty "
       "string\n"},
  };
  for (const auto& row : rows) {
    std::filesystem::remove(port_path);
    if (!row.port_file.empty()) write_port_file(row.port_file);
    auto o = options(request);
    if (!row.home_set) o.environment.erase("HOME");
    auto outcome = test::run_process(o, 60s);
    ASSERT_TRUE(outcome.ok()) << row.name;
    EXPECT_TRUE(outcome.value().status.exited_with(1)) << row.name;
    EXPECT_EQ(outcome.value().out, "") << row.name;
    EXPECT_EQ(outcome.value().err, row.expected_err) << row.name;
  }
}

TEST_F(BridgeProcess, KeepsServingAfterTheClientClosesItsEnd) {
  auto o = options("");
  o.close_stdin = false;
  auto started = test::ChildProcess::start(o);
  ASSERT_TRUE(started.ok()) << started.error();
  auto& child = *started.value();
  child.write_stdin("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  ASSERT_TRUE(child.wait_for_stdout_lines(1, 30s));
  child.close_stdout();
  // Answers now go nowhere; the bridge must neither die of SIGPIPE nor stop reading.
  for (int i = 0; i < 50; ++i) {
    child.write_stdin("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"initialize\"}\n");
  }
  child.close_stdin();
  auto status = child.wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0)) << "code " << status->code << " signal " << status->signal;
  EXPECT_EQ(child.stderr_text(), "");
}

TEST_F(BridgeProcess, LongLineAndALastLineWithoutLineEnd) {
  std::string id(20 << 20, 'i');
  auto outcome = run("{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"method\":\"ping\"}\n" +
                     "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}");
  EXPECT_TRUE(outcome.status.exited_with(0));
  EXPECT_EQ(outcome.out, "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"result\":{}}\n" +
                             "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n");
}

}  // namespace
}  // namespace tessor
