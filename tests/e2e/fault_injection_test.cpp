// Fault injection at the process level: the built bridge against local applications that break
// the connection or the HTTP rules in every way we could think of, and against MCP clients that
// send hostile input. After each fault the same bridge process must answer a normal call.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sanitizers.h"
#include "platform/os_error.h"
#include "platform/socket.h"
#include "scripted_server.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/system.h"

namespace {

using tessor::sim::Framing;
using tessor::sim::ScriptedReply;
using tessor::sim::ScriptedServer;
using tessor::test::ChildProcess;
using tessor::test::ProcessOptions;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto answer_timeout = 60s;
constexpr std::size_t mib = 1024 * 1024;

// AddressSanitizer keeps freed blocks in quarantine and adds shadow memory, so memory figures of
// a sanitizer build say nothing about the bridge; there they are only printed.
#ifdef TESSOR_ADDRESS_SANITIZER
constexpr bool memory_is_measurable = false;
#else
constexpr bool memory_is_measurable = true;
#endif

std::string tool_call(std::string_view tool, std::string_view arguments, int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"(","arguments":)" +
         std::string(arguments) + "}}\n";
}

std::string text_result(std::string_view escaped_text, int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":[{"text":")" +
         std::string(escaped_text) + R"(","type":"text"}]}})" + "\n";
}

std::string error_line(std::string_view escaped_message, int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"error":{"code":-32000,"message":")" + std::string(escaped_message) + "\"}}\n";
}

std::string parse_error_line(std::string_view escaped_reader_text) {
  return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )" +
         std::string(escaped_reader_text) + "\"}}\n";
}

std::string shortened(const std::string& text) {
  return text.size() <= 600 ? text
                            : text.substr(0, 300) + "...(" + std::to_string(text.size()) +
                                  " bytes)..." + text.substr(text.size() - 300);
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// A gzip body that decodes to `members` MiB of 'a': one small member repeated, which a client
// must decode as the concatenation of them all.
std::string gzip_bomb(std::size_t members) {
  return repeated(tessor::sim::gzip_encode(std::string(mib, 'a')), members);
}

// A figure from /proc/PID/status ("VmHWM", "VmRSS") in KiB; nullopt when it cannot be read
// (always on Windows, where memory is then not measured).
std::optional<long> status_kib(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(std::string(field) + ":", 0) == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

// A bridge process whose standard input stays open, so calls can be made one after another and
// its memory read while it still runs.
class RunningBridge {
 public:
  // `address_space_kib`, when given, limits the bridge's address space (through the shell's
  // ulimit), so that a large reply runs it out of memory.
  static std::unique_ptr<RunningBridge> start(const std::string& home,
                                              std::optional<long> address_space_kib = {}) {
    ProcessOptions options;
    options.program = TESSOR_BRIDGE_PATH;
    if (address_space_kib) {
      options.program = "/bin/sh";
      options.arguments = {"-c",
                           "ulimit -v " + std::to_string(*address_space_kib) + R"( && exec "$0")",
                           TESSOR_BRIDGE_PATH};
    }
    options.environment["HOME"] = home;
    options.close_stdin = false;
    auto child = ChildProcess::start(std::move(options));
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
    if (!child.ok()) return nullptr;
    return std::unique_ptr<RunningBridge>(new RunningBridge(std::move(child).value()));
  }

  ChildProcess& process() { return *child_; }

  void send(std::string bytes) { child_->write_stdin(std::move(bytes)); }

  // The next response line, line feed included; empty when none came in time.
  std::string next_line() {
    if (!child_->wait_for_stdout_lines(lines_read_ + 1, answer_timeout)) return {};
    std::string out = child_->stdout_text();
    std::size_t start = 0;
    for (std::size_t i = 0; i < lines_read_; ++i) start = out.find('\n', start) + 1;
    ++lines_read_;
    return out.substr(start, out.find('\n', start) + 1 - start);
  }

  std::string answer(std::string request) {
    send(std::move(request));
    return next_line();
  }

  // Closes standard input and waits for a clean end: status 0, nothing more on standard output
  // than was read, nothing on standard error.
  void finish(const std::string& context) {
    child_->close_stdin();
    auto status = child_->wait(answer_timeout);
    ASSERT_TRUE(status.has_value()) << context << ": the bridge did not end";
    EXPECT_TRUE(status->exited_with(0))
        << context << ": code " << status->code << ", signal " << status->signal;
    EXPECT_EQ(child_->stderr_text(), "") << context;
    std::string out = child_->stdout_text();
    EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), lines_read_)
        << context << ": unexpected output " << shortened(out);
  }

 private:
  explicit RunningBridge(std::unique_ptr<ChildProcess> child) : child_(std::move(child)) {}
  std::unique_ptr<ChildProcess> child_;
  std::size_t lines_read_ = 0;
};

class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = folder_.text();
    ASSERT_FALSE(home_.empty());
    fs::create_directories(home_ + "/.local/share/tessor");
    start_server(0);
    ASSERT_TRUE(server_);
    std::ofstream(home_ + "/.local/share/tessor/mcp-port") << server_->port() << "\n";
  }
  void TearDown() override { server_.reset(); }

  // (Re)starts the application on `port`, with the recovery endpoint in place.
  void start_server(std::uint16_t port) {
    auto server = ScriptedServer::start(port);
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(server).value();
    server_->set_reply("/mcp/tool/ping", ScriptedReply::json(R"({"ok":true,"data":"pong"})"));
  }

  // The normal call that follows every fault, and its answer.
  static std::string recovery_call(int id) { return tool_call("ping", R"({"target":"h"})", id); }
  static std::string recovered(int id) { return text_result("pong", id); }

  tessor::test::TemporaryFolder folder_{"tessor-faults"};
  std::string home_;
  std::unique_ptr<ScriptedServer> server_;
};

// ---------------------------------------------------------------------------------------------
// Misbehaving local applications

TEST_F(FaultInjection, AnswersEveryBrokenReplyAndRecovers) {
  const std::string json_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const std::string chunked_head = json_head + "Transfer-Encoding: chunked\r\n\r\n";
  auto raw = [](std::string bytes, bool reset = false) {
    auto reply = ScriptedReply::raw_bytes(std::move(bytes));
    reply.reset_connection = reset;
    return reply;
  };
  ScriptedReply closed;
  closed.close_without_reply = true;
  ScriptedReply reset;
  reset.reset_connection = true;
  auto dripped = ScriptedReply::json(R"({"ok":true,"data":"one byte at a time"})");
  dripped.drip = true;
  dripped.framing = Framing::chunked;
  dripped.chunk_size = 7;
  auto latin1_text = ScriptedReply::with_status(200, "{\"ok\":true,\"data\":\"caf\xE9\xFF\"}");
  latin1_text.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  const std::string reply_ok = R"({"ok":true,"data":"after the storm"})";
  const std::string final_reply =
      json_head + "Content-Length: " + std::to_string(reply_ok.size()) + "\r\n\r\n" + reply_ok;

  // The system's texts for these errors differ by system; the step and the code are checked.
  const std::string refused =
      "HTTP request to Tessor failed: io: " +
      tessor::platform::os_error_text(tessor::platform::connection_refused_error());
  const std::string reset_text =
      "io: " + tessor::platform::os_error_text(tessor::platform::connection_reset_error());
  const std::string reset_in_head = "HTTP request to Tessor failed: " + reset_text;
  const std::string reset_in_body = "Failed to read Tessor response: " + reset_text;
  const std::string head_too_big =
      "HTTP request to Tessor failed: response header is too big: 65537 > 65536";
  const std::string too_large =
      "Failed to read Tessor response: the response body is larger than request limit: 10485760";
  const std::string body_cut_short =
      "Failed to read Tessor response: io: connection closed before the end of the response body";

  struct Row {
    const char* name;
    ScriptedReply reply;  // for /mcp/terminal/read
    std::string expected;
    bool nothing_listening = false;
  };
  const Row rows[] = {
      {"nothing listening", {}, error_line(refused, 1), true},
      {"reset before any reply", reset, error_line(reset_in_head, 1)},
      {"reset in the status line", raw("HTTP/1.1 2", true), error_line(reset_in_head, 1)},
      {"reset in the headers", raw(json_head + "Content-Le", true), error_line(reset_in_head, 1)},
      {"reset in a sized body", raw(json_head + "Content-Length: 100\r\n\r\n{\"ok\":tr", true),
       error_line(reset_in_body, 1)},
      {"reset in a chunked body", raw(chunked_head + "20\r\n{\"ok\":tr", true),
       error_line(reset_in_body, 1)},
      {"reset in a body that runs to the close", raw(json_head + "\r\n{\"ok\":tr", true),
       error_line(reset_in_body, 1)},
      {"closed without a reply", closed,
       error_line(
           "HTTP request to Tessor failed: io: connection closed before a response was received",
           1)},
      {"closed in the headers", raw(json_head + "Content-Le"),
       error_line("HTTP request to Tessor failed: io: connection closed in the middle of the "
                  "response head",
                  1)},
      {"content-length larger than the body", raw(json_head + "Content-Length: 1000\r\n\r\n{}"),
       error_line(body_cut_short, 1)},
      {"content-length that is not a number", raw(json_head + "Content-Length: 2x\r\n\r\n{}"),
       error_line("HTTP request to Tessor failed: protocol: invalid content-length", 1)},
      {"chunk larger than its data", raw(chunked_head + "1000\r\n{}"),
       error_line(body_cut_short, 1)},
      {"content-length of 2^64 + 2, which must not wrap to 2",
       raw(json_head + "Content-Length: 18446744073709551618\r\n\r\n{}"), error_line(too_large, 1)},
      {"chunk size of 2^64, which must not wrap to the last chunk",
       raw(chunked_head + "10000000000000000\r\n{}\r\n0\r\n\r\n"), error_line(too_large, 1)},
      {"chunk size of 2^64 + 2", raw(chunked_head + "10000000000000002\r\n{}\r\n0\r\n\r\n"),
       error_line(too_large, 1)},
      {"chunk size of 2^64 - 1", raw(chunked_head + "ffffffffffffffff\r\n{}\r\n0\r\n\r\n"),
       error_line(too_large, 1)},
      {"forty hex digits", raw(chunked_head + std::string(40, 'f') + "\r\n{}\r\n0\r\n\r\n"),
       error_line(too_large, 1)},
      {"chunk-size line beyond its limit", raw(chunked_head + std::string(5000, '0') + "2\r\n{}"),
       error_line("Failed to read Tessor response: protocol: invalid chunk size", 1)},
      {"trailer flood",
       raw(chunked_head + "2\r\n{}\r\n0\r\n" + repeated("X-T: v\r\n", 10'000) + "\r\n"),
       error_line("Failed to read Tessor response: protocol: trailer section is too big", 1)},
      {"5000 interim 100 Continue heads, then the reply",
       raw(repeated("HTTP/1.1 100 Continue\r\n\r\n", 5000) +
           "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" + final_reply),
       text_result("after the storm", 1)},
      {"one header beyond the head limit",
       raw(json_head + "X-Big: " + std::string(70'000, 'b') + "\r\n\r\n"),
       error_line(head_too_big, 1)},
      {"20000 small headers", raw(json_head + repeated("X-A: b\r\n", 20'000) + "\r\n"),
       error_line(head_too_big, 1)},
      {"interim head beyond the head limit",
       raw("HTTP/1.1 100 Continue\r\n" + repeated("X-A: b\r\n", 10'000) + "\r\n" + final_reply),
       error_line(head_too_big, 1)},
      {"4000 small headers, within the limit",
       raw("HTTP/1.1 200 OK\r\n" + repeated("X-A: b\r\n", 4000) +
           "Content-Length: " + std::to_string(reply_ok.size()) + "\r\n\r\n" + reply_ok),
       text_result("after the storm", 1)},
      {"invalid UTF-8 in an application/json body",
       ScriptedReply::json("{\"ok\":true,\"data\":\"caf\xE9\"}"),
       error_line("Failed to read Tessor response: io: stream did not contain valid UTF-8", 1)},
      {"invalid UTF-8 in a text/plain body", latin1_text,
       text_result("caf\xEF\xBF\xBD\xEF\xBF\xBD", 1)},
      {"307 to another origin, an IPv6 address",
       ScriptedReply::redirect("http://[::1]:9/mcp/terminal/read", 307),
       error_line("HTTP request to Tessor failed: refused to send the request body to another "
                  "origin on redirect (status 307 to http://[::1]:9)",
                  1)},
      {"redirect loop (302 to itself)", ScriptedReply::redirect("/mcp/terminal/read", 302),
       error_line("HTTP request to Tessor failed: too many redirects", 1)},
      {"redirect loop (307 to itself)", ScriptedReply::redirect("/mcp/terminal/read", 307),
       error_line("HTTP request to Tessor failed: too many redirects", 1)},
      {"a reply dripped one byte per send", dripped, text_result("one byte at a time", 1)},
      {"a million nested arrays in the reply",
       ScriptedReply::json(R"({"ok":true,"data":)" + std::string(1'000'000, '[')),
       error_line("Failed to parse Tessor response: recursion limit exceeded at line 1 column 145",
                  1)},
  };

  const auto resets_read_as_closes = tessor::test::why_resets_read_as_closes();
  std::string rows_not_run;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (resets_read_as_closes &&
        (row.reply.reset_connection || row.expected.find(reset_text) != std::string::npos)) {
      rows_not_run += std::string(rows_not_run.empty() ? "" : ", ") + row.name;
      continue;
    }
    server_->clear_requests();
    server_->set_reply("/mcp/terminal/read", row.reply);
    const std::uint16_t port = server_->port();
    if (row.nothing_listening) server_.reset();

    auto bridge = RunningBridge::start(home_);
    ASSERT_TRUE(bridge);
    std::string answer = bridge->answer(tool_call("terminal_read", R"({"session_id":"s"})", 1));
    EXPECT_EQ(answer, row.expected) << "row: " << row.name << "\ngot: " << shortened(answer);

    if (row.nothing_listening) start_server(port);
    EXPECT_EQ(bridge->answer(recovery_call(2)), recovered(2)) << "row: " << row.name;
    bridge->finish(row.name);
  }
  if (!rows_not_run.empty()) {
    GTEST_SKIP() << "every other row passed; not run: " << rows_not_run << " ("
                 << *resets_read_as_closes << ")";
  }
}

// The application restarts on another port and rewrites its port file: the same bridge process
// reaches it there with the next call, and keeps going there.
TEST_F(FaultInjection, FollowsTheApplicationToItsNewPort) {
  auto bridge = RunningBridge::start(home_);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->answer(recovery_call(1)), recovered(1));

  const std::uint16_t old_port = server_->port();
  server_.reset();
  start_server(0);
  ASSERT_TRUE(server_);
  ASSERT_NE(server_->port(), old_port);
  std::ofstream(home_ + "/.local/share/tessor/mcp-port") << server_->port() << "\n";

  EXPECT_EQ(bridge->answer(recovery_call(2)), recovered(2));
  EXPECT_EQ(bridge->answer(recovery_call(3)), recovered(3));
  EXPECT_EQ(server_->request_count(), 2u);
  bridge->finish("application restarted on another port");
}

// The redirect loop stops after the eleventh request, so a loop cannot keep the bridge busy.
TEST_F(FaultInjection, StopsARedirectLoopAfterTenRedirects) {
  server_->set_reply("/mcp/git/log", ScriptedReply::redirect("/mcp/git/log", 308));
  auto bridge = RunningBridge::start(home_);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->answer(tool_call("git_log", R"({"session_id":"s","path":"/"})", 1)),
            error_line("HTTP request to Tessor failed: too many redirects", 1));
  EXPECT_EQ(server_->request_count(), 11u);
  EXPECT_EQ(bridge->answer(recovery_call(2)), recovered(2));
  bridge->finish("redirect loop");
}

// An application that refuses a large upload by its head (413, say) and then stops reading,
// keeping the connection open: its answer ends the call at once instead of leaving the bridge
// writing into a full socket until the application closes the connection.
TEST_F(FaultInjection, TakesAnEarlyRefusalOfALargeUpload) {
  tessor::sim::EarlyReply refusal;
  refusal.bytes = "HTTP/1.1 413 Content Too Large\r\ncontent-length: 0\r\n\r\n";
  refusal.stop_reading = true;
  server_->set_early_reply("/mcp/sftp/write", refusal);
  const std::string arguments =
      R"({"session_id":"s","path":"/big","content":")" + std::string(20 * mib, 'x') + "\"}";

  auto bridge = RunningBridge::start(home_);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->answer(tool_call("sftp_write", arguments, 1)),
            error_line("HTTP request to Tessor failed: http status: 413", 1));
  EXPECT_EQ(bridge->answer(recovery_call(2)), recovered(2));
  bridge->finish("early refusal of an upload");
}

// A small gzip body that decodes to far more than the decoding cap fails at the cap, and the
// bridge's memory stays near that cap instead of following the bomb.
TEST_F(FaultInjection, StopsAGzipBombAtTheDecodingCap) {
  const std::size_t decoded_size = 512 * mib;
  std::string bomb = gzip_bomb(decoded_size / mib);
  ASSERT_FALSE(bomb.empty());
  ASSERT_LT(bomb.size(), 1 * mib);  // far below the 10 MiB limit on what is received
  auto reply = ScriptedReply::json(std::move(bomb));
  reply.headers.push_back({"Content-Encoding", "gzip"});
  server_->set_reply("/mcp/sftp/read", reply);

  auto bridge = RunningBridge::start(home_);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->answer(tool_call("sftp_read", R"({"session_id":"s","path":"/bomb"})", 1)),
            error_line("Failed to read Tessor response: gzip decompression failed: the decoded "
                       "body is larger than 33554432 bytes",
                       1));
  auto peak = status_kib(bridge->process().pid(), "VmHWM");
  ASSERT_TRUE(peak.has_value() || tessor::test::on_windows());
  if (peak) {
    std::cout << "[ measured ] peak memory after a gzip bomb of " << decoded_size / mib
              << " MiB: " << *peak / 1024 << " MiB\n";
  }
  if (peak && memory_is_measurable) {
    EXPECT_LT(*peak, 600L * 1024) << "KiB";
  }

  EXPECT_EQ(bridge->answer(recovery_call(2)), recovered(2));
  bridge->finish("gzip bomb");
}

// A reply whose pretty text grows far past the longest answer line a host takes: zeros nested 126
// deep take 256 bytes each in the response line, so a 2 KB gzip reply makes a line of 256 MB. It
// is refused with the line's size, before the text is built, and the bridge goes on serving.
TEST_F(FaultInjection, RefusesAReplyThatGrowsPastTheLineLimitWhenShaped) {
  std::string body = R"({"ok":true,"data":)" + std::string(126, '[') + "0";
  body += repeated(",0", 1'000'000 - 1);
  body += std::string(126, ']') + "}";
  auto reply = ScriptedReply::json(tessor::sim::gzip_encode(body));
  reply.headers.push_back({"Content-Encoding", "gzip"});
  server_->set_reply("/mcp/sftp/read", reply);
  auto bridge = RunningBridge::start(home_);
  ASSERT_TRUE(bridge);
  std::string answer =
      bridge->answer(tool_call("sftp_read", R"({"session_id":"s","path":"/z"})", 1));
  // 256,032,253 bytes of escaped text, and the 74 of the line around it.
  EXPECT_EQ(answer,
            error_line("Tessor response is too large to pass on: 256032327 bytes > 10485760", 1))
      << "got: " << shortened(answer);
  auto peak = status_kib(bridge->process().pid(), "VmHWM");
  ASSERT_TRUE(peak.has_value() || tessor::test::on_windows());
  if (peak) std::cout << "[ measured ] peak memory: " << *peak / 1024 << " MiB\n";
  EXPECT_EQ(bridge->answer(recovery_call(2)), recovered(2));
  bridge->finish("a reply that grows when shaped");
}

// A reply that needs more memory than the bridge can have fails that call with an answer instead
// of ending the process, and the memory is free again for the next call. Here the reply is 16
// million zeros, gzip-compressed so that it passes the limit on received bytes: 32 MB of text
// whose values alone take 256 MB once read, under a 256 MiB address space.
TEST_F(FaultInjection, AnswersACallThatRunsOutOfMemory) {
#ifdef TESSOR_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  if (tessor::test::on_windows()) {
    GTEST_SKIP() << "the bridge's address space is limited through the shell's ulimit, which "
                    "Windows does not have";
  }
  auto zeros =
      ScriptedReply::json(R"({"ok":true,"data":[0)" + repeated(",0", 16'000'000 - 1) + "]}");
  zeros.gzip = true;
  server_->set_reply("/mcp/docker/ps", std::move(zeros));
  auto bridge = RunningBridge::start(home_, 256 * 1024);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->answer(recovery_call(1)), recovered(1));
  // A reply that did fit would be tens of megabytes: only its start is shown.
  const std::string answer = bridge->answer(tool_call("docker_ps", R"({"session_id":"s"})", 2));
  EXPECT_TRUE(answer == error_line("Not enough memory to answer this request", 2))
      << answer.size() << " bytes: " << answer.substr(0, 200);
  EXPECT_EQ(bridge->answer(recovery_call(3)), recovered(3));
  bridge->finish("out of memory");
}

// ---------------------------------------------------------------------------------------------
// Misbehaving MCP clients

// A request can run the bridge out of memory before it is carried out: while its line is read
// into values (20 million zeros take 40 MB as text and 320 MB as values, under a 256 MiB address
// space), or while the line itself is held (200 MB). Each is answered, with the request's id
// when it had been read before memory ran out and null otherwise, and the next call is served.
TEST_F(FaultInjection, AnswersRequestsThatRunOutOfMemoryWhileTheyAreRead) {
#ifdef TESSOR_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  if (tessor::test::on_windows()) {
    GTEST_SKIP() << "the bridge's address space is limited through the shell's ulimit, which "
                    "Windows does not have";
  }
  const std::string params =
      R"({"name":"docker_ps","arguments":[0)" + repeated(",0", 20'000'000 - 1) + "]}";
  const std::string out_of_memory = "Not enough memory to answer this request";
  const std::string null_id_line = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,)"
                                   R"("message":"Not enough memory to answer this request"}})"
                                   "\n";
  auto bridge = RunningBridge::start(home_, 256 * 1024);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->answer(recovery_call(1)), recovered(1));
  EXPECT_EQ(bridge->answer(R"({"jsonrpc":"2.0","id":41,"method":"tools/call","params":)" +
                           params + "}\n"),
            error_line(out_of_memory, 41));
  EXPECT_EQ(bridge->answer(R"({"jsonrpc":"2.0","method":"tools/call","params":)" + params +
                           R"(,"id":42})" + "\n"),
            null_id_line);
  EXPECT_EQ(bridge->answer(R"({"jsonrpc":"2.0","id":43,"method":"sftp_write","params":")" +
                           std::string(200'000'000, 'x') + "\"}\n"),
            null_id_line);
  EXPECT_EQ(bridge->answer(recovery_call(3)), recovered(3));
  EXPECT_EQ(server_->request_count(), 2u);
  bridge->finish("out of memory while reading requests");
}

// A 100 MB line (a file upload through sftp_write) is answered and passed on whole; the bridge
// needs a small multiple of the line at its peak and gives the line's memory back afterwards.
// The memory figures come from /proc/PID/status, which Windows does not have: there only the
// line's road is checked.
TEST_F(FaultInjection, CarriesA100MegabyteLineAndReleasesItAfterwards) {
  const std::size_t content_size = 100'000'000;
  server_->set_reply("/mcp/sftp/write", ScriptedReply::json(R"({"ok":true,"data":"written"})"));
  const std::string content(content_size, 'x');
  const std::string arguments = R"({"session_id":"s","path":"/big","content":")" + content + "\"}";
  std::string line = tool_call("sftp_write", arguments, 2);

  auto bridge = RunningBridge::start(home_);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->answer(recovery_call(1)), recovered(1));
  const int pid = bridge->process().pid();
  auto baseline = status_kib(pid, "VmRSS");
  const long line_kib = static_cast<long>(line.size() / 1024);
  bridge->send(std::move(line));
  EXPECT_EQ(bridge->next_line(), text_result("written", 2));
  auto peak = status_kib(pid, "VmHWM");

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].body ==
              R"({"content":")" + content + R"(","path":"/big","session_id":"s"})")
      << "body of " << requests[1].body.size() << " bytes";
  requests.clear();

  EXPECT_EQ(bridge->answer(recovery_call(3)), recovered(3));
  auto after = status_kib(pid, "VmRSS");
  const bool measured = baseline && peak && after;
  ASSERT_TRUE(measured || tessor::test::on_windows());
  if (measured) {
    std::cout << "[ measured ] a " << line_kib / 1024 << " MiB line: peak " << *peak / 1024
              << " MiB, resident before " << *baseline / 1024 << " MiB, after " << *after / 1024
              << " MiB\n";
    if (memory_is_measurable) {
      EXPECT_LT(*peak, 6 * line_kib) << "KiB";
      EXPECT_LT(*after, *baseline + 16 * 1024) << "KiB: the line's memory was kept";
    }
  }
  bridge->finish("100 MB line");
}

// Long lines and short ones queued behind them in one write: the buffer that grew for a long
// line is given back while later lines already wait in it.
TEST_F(FaultInjection, AnswersLinesQueuedBehindLongOnes) {
  const std::string ids[] = {'"' + std::string(3 * mib, 'a') + '"',
                             "1",
                             '"' + std::string(5 * mib + 17, 'b') + '"',
                             "2",
                             "3",
                             '"' + std::string(2 * mib, 'c') + '"'};
  std::string input;
  for (const std::string& id : ids) {
    input += R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})" + "\r\n";
  }
  input.pop_back();  // the last line ends in a carriage return only
  auto bridge = RunningBridge::start(home_);
  ASSERT_TRUE(bridge);
  bridge->send(std::move(input));
  bridge->process().close_stdin();  // which ends the last line
  for (const std::string& id : ids) {
    std::string answer = bridge->next_line();
    EXPECT_TRUE(answer == R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})" + "\n")
        << "id of " << id.size() << " bytes: " << shortened(answer);
  }
  bridge->finish("queued lines");
}

TEST_F(FaultInjection, SkipsAHundredThousandBlankLines) {
  // Empty lines, CRLF, spaces and tabs, no-break space, ideographic space, vertical tab and form
  // feed: all blank by the Unicode rule.
  const std::string_view blanks[] = {"\n",    "\r\n", " \t \n", "\xC2\xA0\n", "\xE3\x80\x80\r\n",
                                     "\v\f\n"};
  std::string input;
  for (int i = 0; i < 100'000; ++i) input += blanks[i % std::size(blanks)];
  input += tool_call("terminal_type", R"({"session_id":"s","text":"ls"})", 1);
  server_->set_reply("/mcp/terminal/type", ScriptedReply::json(R"({"ok":true,"data":"typed"})"));

  auto bridge = RunningBridge::start(home_);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->answer(std::move(input)), text_result("typed", 1));
  EXPECT_EQ(bridge->answer(recovery_call(2)), recovered(2));
  bridge->finish("blank lines");
}

TEST_F(FaultInjection, RefusesIdsNestedTooDeeplyAndSkipsDeepUnknownMembers) {
  const std::string start = R"({"jsonrpc":"2.0","id":)";  // 22 bytes
  auto nested = [](std::string_view open, std::string_view close, std::size_t depth,
                   std::string_view inner = {}) {
    return repeated(open, depth) + std::string(inner) + repeated(close, depth);
  };
  const std::string deepest_id = nested("[", "]", 126);
  struct Row {
    const char* name;
    std::string line;
    std::string expected;
  };
  const Row rows[] = {
      {"id of 126 nested arrays: 127 levels with the request",
       start + deepest_id + R"(,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":)" + deepest_id + R"(,"result":{}})" + "\n"},
      {"id of 127 nested arrays", start + nested("[", "]", 127) + R"(,"method":"ping"})",
       parse_error_line("recursion limit exceeded at line 1 column 149")},
      {"id of a million nested arrays",
       start + nested("[", "]", 1'000'000) + R"(,"method":"ping"})",
       parse_error_line("recursion limit exceeded at line 1 column 149")},
      {"id of a million nested objects",
       start + nested(R"({"a":)", "}", 1'000'000, "1") + R"(,"method":"ping"})",
       parse_error_line("recursion limit exceeded at line 1 column 653")},
      {"params a million deep",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested("[", "]", 1'000'000) + "}",
       parse_error_line("recursion limit exceeded at line 1 column 176")},
      {"skipped member of a million nested arrays",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","x":)" + nested("[", "]", 1'000'000) + "}",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"
       "\n"},
      {"skipped member of a million nested objects",
       R"({"jsonrpc":"2.0","x":)" + nested(R"({"":)", "}", 1'000'000, "[]") +
           R"(,"id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"
       "\n"},
      {"skipped member a million deep, never closed",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","x":)" + std::string(1'000'000, '['),
       parse_error_line("EOF while parsing a list at line 1 column 1000044")},
  };
  auto bridge = RunningBridge::start(home_);
  ASSERT_TRUE(bridge);
  for (const Row& row : rows) {
    std::string answer = bridge->answer(row.line + "\n");
    EXPECT_EQ(answer, row.expected) << "row: " << row.name << "\ngot: " << shortened(answer);
  }
  EXPECT_EQ(bridge->answer(recovery_call(2)), recovered(2));
  bridge->finish("nested ids");
}

// With standard output closed the answers are lost, but every tool call is still carried out, in
// order, and the bridge ends normally when its input ends.
TEST_F(FaultInjection, KeepsCarryingOutToolCallsAfterStdoutIsClosed) {
  server_->set_reply("/mcp/terminal/type", ScriptedReply::json(R"({"ok":true,"data":"typed"})"));
  auto bridge = RunningBridge::start(home_);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->answer(recovery_call(1)), recovered(1));
  bridge->process().close_stdout();
  const int calls = 30;
  for (int i = 0; i < calls; ++i) {
    bridge->send(tool_call("terminal_type",
                           R"({"session_id":"s","text":"t)" + std::to_string(i) + "\"}", 100 + i));
  }
  ASSERT_TRUE(server_->wait_for_requests(1 + calls, answer_timeout));
  bridge->process().close_stdin();
  auto status = bridge->process().wait(answer_timeout);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0)) << "code " << status->code << ", signal " << status->signal;
  EXPECT_EQ(bridge->process().stderr_text(), "");
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u + calls);
  for (int i = 0; i < calls; ++i) {
    EXPECT_EQ(requests[1 + i].path, "/mcp/terminal/type") << "call " << i;
    EXPECT_EQ(requests[1 + i].body, R"({"session_id":"s","text":"t)" + std::to_string(i) + "\"}")
        << "call " << i;
  }
}

// The last line may end without a line feed when the client closes its end mid-line; it is
// handled like any other line.
TEST_F(FaultInjection, HandlesTheLineCutShortWhenStdinCloses) {
  server_->set_reply("/mcp/terminal/type", ScriptedReply::json(R"({"ok":true,"data":"typed"})"));
  const std::string call = tool_call("terminal_type", R"({"session_id":"s","text":"ls"})", 3);
  const std::string call_without_end = call.substr(0, call.size() - 1);
  const std::string cut = R"({"jsonrpc":"2.0","id":3,"meth)";
  struct Row {
    const char* name;
    std::vector<std::string> pieces;  // written with a pause between them
    std::string expected;             // after the normal first answer
    std::size_t tool_calls;           // requests the application sees for the last line
  };
  const Row rows[] = {
      {"a whole request", {call_without_end}, text_result("typed", 3), 1},
      {"a whole request ending in a carriage return",
       {call_without_end + "\r"},
       text_result("typed", 3),
       1},
      {"a request trickling in",
       {call.substr(0, 10), call.substr(10, 40), call.substr(50, 30), call_without_end.substr(80)},
       text_result("typed", 3),
       1},
      {"half a request",
       {cut},
       parse_error_line("EOF while parsing a string at line 1 column " +
                        std::to_string(cut.size())),
       0},
      {"white space only", {" \t "}, "", 0},
      {"bytes that are not UTF-8", {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"\xC3\""}, "", 0},
  };
  for (const Row& row : rows) {
    server_->clear_requests();
    auto bridge = RunningBridge::start(home_);
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->answer(recovery_call(1)), recovered(1)) << "row: " << row.name;
    for (const std::string& piece : row.pieces) {
      bridge->send(piece);
      std::this_thread::sleep_for(20ms);
    }
    // Only the end of input completes the line.
    bridge->process().close_stdin();
    auto status = bridge->process().wait(answer_timeout);
    ASSERT_TRUE(status.has_value()) << "row: " << row.name;
    EXPECT_TRUE(status->exited_with(0)) << "row: " << row.name;
    EXPECT_EQ(bridge->process().stdout_text(), recovered(1) + row.expected) << "row: " << row.name;
    EXPECT_EQ(bridge->process().stderr_text(), "") << "row: " << row.name;
    EXPECT_EQ(server_->request_count(), 1 + row.tool_calls) << "row: " << row.name;
  }
}

}  // namespace
