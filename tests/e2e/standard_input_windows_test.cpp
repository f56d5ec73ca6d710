// The built bridge with a named pipe of messages as its standard input, as some Windows hosts
// hand it down: a request longer than one read is answered, and so is the one after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "support/child_process.h"
#include "support/system.h"

namespace tessor {
namespace {

using namespace std::chrono_literals;

TEST(BridgeOnAPipeOfMessages, AnswersARequestLongerThanARead) {
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() /
      ("tessor-bridge-messages-" + std::to_string(platform::process_id()));
  std::filesystem::create_directories(home / ".local" / "share" / "tessor");
  struct RemovedAtEnd {
    std::filesystem::path path;
    ~RemovedAtEnd() { std::filesystem::remove_all(path); }
  } removed{home};
  std::ofstream(home / ".local" / "share" / "tessor" / "mcp-port", std::ios::binary) << "1\n";

  // 100,000 bytes in one message, then a short request in the next.
  const std::string id(
      100000 - std::string(R"({"jsonrpc":"2.0","id":"","method":"ping"})").size() - 1, 'x');
  const std::string long_request =
      R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"ping"})" + "\n";
  ASSERT_EQ(long_request.size(), 100000u);
  test::ProcessOptions options;
  options.program = TESSOR_BRIDGE_PATH;
  options.environment["HOME"] = test::path_text(home);
  options.stdin_messages = true;
  options.close_stdin = false;
  auto child = test::ChildProcess::start(options);
  ASSERT_TRUE(child.ok()) << child.error();
  child.value()->write_stdin(long_request);
  child.value()->write_stdin(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                             "\n");
  child.value()->close_stdin();
  auto status = child.value()->wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0));
  EXPECT_EQ(child.value()->stderr_text(), "");
  const std::string expected = R"({"jsonrpc":"2.0","id":")" + id +
                               R"(","result":{}})"
                               "\n" +
                               R"({"jsonrpc":"2.0","id":2,"result":{}})"
                               "\n";
  EXPECT_TRUE(child.value()->stdout_text() == expected)
      << child.value()->stdout_text().substr(0, 200);
}

}  // namespace
}  // namespace tessor
