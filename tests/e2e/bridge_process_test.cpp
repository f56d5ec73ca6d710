// The built bridge as a host runs it: requests piped into standard input, the exact bytes on
// standard output and standard error, and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/socket.h"
#include "support/child_process.h"
#include "support/system.h"

namespace tessor {
namespace {

using namespace std::chrono_literals;

class BridgeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("tessor-bridge-e2e-" + std::to_string(platform::process_id()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_ / ".local" / "share" / "tessor");
    write_port_file("1\n");  // nothing listens there; these tests make no tool call
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  void write_port_file(const std::string& content) {
    std::ofstream(home_ / ".local" / "share" / "tessor" / "mcp-port", std::ios::binary) << content;
  }
  // HOME/.local/share/tessor/mcp-port as the bridge builds it (backslashes on Windows).
  std::string port_path() const {
    std::string path = test::path_text(home_);
    for (const char* name : {".local", "share", "tessor", "mcp-port"}) {
      platform::join_path(path, name);
    }
    return path;
  }

  test::ProcessOptions options(std::string input) {
    test::ProcessOptions o;
    o.program = TESSOR_BRIDGE_PATH;
    o.environment["HOME"] = test::path_text(home_);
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
  const std::string port_file = port_path();
  if (test::on_windows()) {
    EXPECT_NE(port_file.find("\\.local\\share\\tessor\\mcp-port"), std::string::npos);
  }
  // The system's messages are not pinned: only the text around them and their codes (ENOENT,
  // and ERROR_FILE_NOT_FOUND on Windows, are both 2; a folder is EISDIR on Linux, and whatever
  // CreateFileW gives on Windows).
  const std::string unreadable_prefix =
      "tessor-mcp-bridge: Cannot read MCP port file at " + port_file + ": ";
  const std::string folder_code = test::on_windows() ? "[0-9]+" : std::to_string(EISDIR);
  const struct {
    const char* name;
    std::string port_file;  // empty: no file
    bool home_set;
    bool folder;               // a folder in the file's place
    std::string expected_err;  // empty: an unreadable port file, with the code below
    std::string os_error_code;
  } rows[] = {
      {"missing file", "", true, false, "", "2"},
      {"no data folder", "8080", false, false,
       "tessor-mcp-bridge: Cannot determine data directory\n", ""},
      {"a folder in the file's place", "", true, true, "", folder_code},
      {"bad content", "80 80", true, false,
       "tessor-mcp-bridge: Invalid port in MCP port file: invalid digit found in string\n", ""},
      {"empty content", " \n", true, false,
       "tessor-mcp-bridge: Invalid port in MCP port file: cannot parse integer from empty "
       "string\n",
       ""},
  };
  for (const auto& row : rows) {
    std::filesystem::remove(test::utf8_path(port_file));
    if (!row.port_file.empty()) write_port_file(row.port_file);
    if (row.folder) std::filesystem::create_directory(test::utf8_path(port_file));
    auto o = options(request);
    if (!row.home_set) o.environment.erase("HOME");
    auto outcome = test::run_process(o, 60s);
    ASSERT_TRUE(outcome.ok()) << row.name;
    EXPECT_TRUE(outcome.value().status.exited_with(1)) << row.name;
    EXPECT_EQ(outcome.value().out, "") << row.name;
    const std::string& err = outcome.value().err;
    if (row.expected_err.empty()) {
      EXPECT_EQ(err.rfind(unreadable_prefix, 0), 0u) << row.name << ": " << err;
      const std::string reason = err.substr(std::min(err.size(), unreadable_prefix.size()));
      EXPECT_TRUE(std::regex_match(reason, std::regex(".+ \\(os error " + row.os_error_code +
                                                      "\\) \u2014 is Tessor running\\?\n")))
          << row.name << ": " << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    } else {
      EXPECT_EQ(err, row.expected_err) << row.name;
    }
    if (row.folder) std::filesystem::remove(test::utf8_path(port_file));
  }
}

// APPDATA is read as Unicode text: a user name such as Zoe with a diaeresis or in kanji is part
// of it. A value that is not valid Unicode (an unpaired surrogate on Windows, invalid UTF-8
// elsewhere; the helper writes both as ED A0 80) counts as absent, so HOME is used.
TEST_F(BridgeProcess, FindsThePortFileUnderAUnicodeAppDataAndSkipsAnInvalidOne) {
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  const std::string pong = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
  const auto appdata = home_ / test::utf8_path("Zo\u00EB \u5C71\u7530");
  std::filesystem::create_directories(appdata / "Tessor");
  std::ofstream(appdata / "Tessor" / "mcp-port", std::ios::binary) << "80 80";

  auto unicode = options(ping);
  unicode.environment["APPDATA"] = test::path_text(appdata);
  auto read_there = test::run_process(unicode, 60s);
  ASSERT_TRUE(read_there.ok()) << read_there.error();
  EXPECT_EQ(read_there.value().err,
            "tessor-mcp-bridge: Invalid port in MCP port file: invalid digit found in string\n");

  auto invalid = options(ping);
  invalid.environment["APPDATA"] = "\xED\xA0\x80";
  auto fell_back = test::run_process(invalid, 60s);
  ASSERT_TRUE(fell_back.ok()) << fell_back.error();
  EXPECT_EQ(fell_back.value().err, "");
  EXPECT_EQ(fell_back.value().out, pong);

  invalid.environment.erase("HOME");
  auto nothing = test::run_process(invalid, 60s);
  ASSERT_TRUE(nothing.ok()) << nothing.error();
  EXPECT_TRUE(nothing.value().status.exited_with(1));
  EXPECT_EQ(nothing.value().err, "tessor-mcp-bridge: Cannot determine data directory\n");
}

// Bytes pass as sent in both directions: a CRLF request line is answered with a bare LF (no CR
// is added on Windows), and Ctrl-Z (0x1A) inside a line does not end the input there.
TEST_F(BridgeProcess, StandardStreamsCarryBytesUnchanged) {
  auto outcome =
      run("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
          "{\"jsonrpc\":\"2.0\",\"id\":\"\x1A\",\"method\":\"ping\"}\r\n"
          "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\r\n");
  EXPECT_TRUE(outcome.status.exited_with(0));
  EXPECT_EQ(outcome.out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse "
            "error: control character (\\\\u0000-\\\\u001F) found while parsing a string at line 1 "
            "column 24\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n");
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
  // Read whole: the answer counts every byte of the id, which is too long to be sent back.
  const std::string answer_size = std::to_string(id.size() + 38);
  EXPECT_TRUE(
      outcome.out ==
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request id too long to answer: the answer would be )" +
          answer_size + " bytes > 10485760\"}}\n" +
          "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n")
      << outcome.out.substr(0, 300);
}

}  // namespace
}  // namespace tessor
