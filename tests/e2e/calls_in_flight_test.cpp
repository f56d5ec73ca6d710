// What the bridge does with its input while a tool call waits for the application, as a host
// sees it: pings answered at once, a cancelled call given up or never sent, input that ends
// during a call, and an answer that cannot get its streaming buffer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "base/sanitizers.h"
#include "mcp/message_loop.h"
#include "platform/paths.h"
#include "platform/standard_streams.h"
#include "scripted_server.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/system.h"
#include "tools/application.h"

namespace {

using tessor::sim::RecordedRequest;
using tessor::sim::ScriptedReply;
using tessor::sim::ScriptedServer;
using tessor::test::ChildProcess;
using tessor::test::ProcessOptions;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto answer_timeout = 60s;

std::string tool_call(std::string_view tool, int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
         R"(","arguments":{"session_id":"s"}}})" + "\n";
}

std::string text_result(std::string_view text, int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":[{"text":")" +
         std::string(text) + R"(","type":"text"}]}})" + "\n";
}

std::string ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" + "\n";
}

std::string pong(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})" + "\n";
}

std::string cancellation(std::string_view request_id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::string(request_id) + R"(,"reason":"The operation was aborted"}})" + "\n";
}

// A reply that the test lets go when it is ready: the application is busy until then. A test
// that ends early lets it go too, so the server's thread is not left waiting.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { open(); }

  tessor::sim::Handler handler(std::string data) {
    return [opened = opened_, arrivals = arrivals_, data](const RecordedRequest&) {
      arrivals->release();
      opened.wait_for(answer_timeout);
      return ScriptedReply::json(R"({"ok":true,"data":")" + data + "\"}");
    };
  }
  // Whether a request has reached the gate (the server records it only once it is answered).
  bool wait_for_arrival() { return arrivals_->try_acquire_for(answer_timeout); }
  void open() {
    if (!is_open_) promise_.set_value();
    is_open_ = true;
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
  std::shared_ptr<std::counting_semaphore<>> arrivals_ =
      std::make_shared<std::counting_semaphore<>>(0);
  bool is_open_ = false;
};

class CallsInFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = folder_.text();
    ASSERT_FALSE(home_.empty());
    std::string data_folder = home_;
    for (const char* name : {".local", "share", "tessor"}) {
      tessor::platform::join_path(data_folder, name);
    }
    fs::create_directories(tessor::test::utf8_path(data_folder));
    auto server = ScriptedServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(server).value();
    server_->set_reply("/mcp/tool/ping", ScriptedReply::json(R"({"ok":true,"data":"pong"})"));
    std::string port_file = data_folder;
    tessor::platform::join_path(port_file, "mcp-port");
    std::ofstream(tessor::test::utf8_path(port_file), std::ios::binary) << server_->port() << "\n";
  }
  void TearDown() override {
    bridge_.reset();
    server_.reset();
  }

  // `address_space_kib`, when given, limits the bridge's address space (through the shell's
  // ulimit), so that a large line runs it out of memory.
  void start_bridge(std::optional<long> address_space_kib = {}) {
    ProcessOptions options;
    options.program = TESSOR_BRIDGE_PATH;
    if (address_space_kib) {
      options.program = "/bin/sh";
      options.arguments = {"-c",
                           "ulimit -v " + std::to_string(*address_space_kib) + R"( && exec "$0")",
                           TESSOR_BRIDGE_PATH};
    }
    options.environment["HOME"] = home_;
    options.close_stdin = false;
    auto child = ChildProcess::start(std::move(options));
    ASSERT_TRUE(child.ok()) << child.error();
    bridge_ = std::move(child).value();
  }

  void send(std::string bytes) { bridge_->write_stdin(std::move(bytes)); }

  // Standard output once it holds `lines` lines (what it holds when the time ran out).
  std::string output_after(std::size_t lines) {
    EXPECT_TRUE(bridge_->wait_for_stdout_lines(lines, answer_timeout))
        << "waited for " << lines << " lines; have: " << bridge_->stdout_text();
    return bridge_->stdout_text();
  }

  // Closes standard input; the bridge must end with status 0 and nothing on standard error.
  std::string finish() {
    bridge_->close_stdin();
    auto status = bridge_->wait(answer_timeout);
    EXPECT_TRUE(status.has_value()) << "the bridge did not end";
    if (status) {
      EXPECT_TRUE(status->exited_with(0)) << status->code << " " << status->signal;
    }
    EXPECT_EQ(bridge_->stderr_text(), "");
    return bridge_->stdout_text();
  }

  tessor::test::TemporaryFolder folder_{"tessor-in-flight"};
  std::string home_;
  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<ChildProcess> bridge_;
};

// Hosts ping as a keep-alive and drop a server whose ping goes unanswered: the ping is answered
// while the call still waits for the application, and the call is answered after it.
TEST_F(CallsInFlight, AnswersAPingWhileACallWaits) {
  Gate gate;
  server_->set_handler("/mcp/terminal/execute", gate.handler("done"));
  start_bridge();
  send(tool_call("terminal_execute", 1));
  ASSERT_TRUE(gate.wait_for_arrival());
  send(ping(2));
  EXPECT_EQ(output_after(1), pong(2));
  gate.open();
  EXPECT_EQ(output_after(2), pong(2) + text_result("done", 1));
  EXPECT_EQ(finish(), pong(2) + text_result("done", 1));
}

// Calls of four sessions are all at the application at once through the built bridge, and each
// is answered as it ends (here in the reverse order of the requests); calls on one session
// wait for each other.
TEST_F(CallsInFlight, RunsTheCallsOfDifferentSessionsSideBySide) {
  Gate gates[4];
  for (int i = 0; i < 4; ++i) {
    server_->set_handler(
        "/mcp/terminal/" + std::string(i % 2 == 0 ? "read" : "execute"),
        [&gates](const RecordedRequest& request) {
          // The session's number picks its gate.
          const std::size_t at = request.body.find("\"session_id\":\"s");
          const int session = request.body[at + 15] - '1';
          return gates[session].handler("done-" + std::to_string(session + 1))(request);
        });
  }
  start_bridge();
  std::string calls;
  for (int id = 1; id <= 4; ++id) {
    calls += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"tools/call","params":{"name":")" +
             (id % 2 == 1 ? "terminal_read" : "terminal_execute") +
             R"(","arguments":{"session_id":"s)" + std::to_string(id) + R"("}}})" + "\n";
  }
  send(calls);
  for (Gate& gate : gates) ASSERT_TRUE(gate.wait_for_arrival());
  std::string expected;
  for (int id = 4; id >= 1; --id) {
    gates[id - 1].open();
    expected += text_result("done-" + std::to_string(id), id);
    EXPECT_EQ(output_after(static_cast<std::size_t>(5 - id)), expected);
  }
  EXPECT_EQ(finish(), expected);
}

// A host often writes a request and the next line together, so both arrive in one read: what
// came with the call is sorted as the call begins, and a call cancelled in the same read is
// never made.
TEST_F(CallsInFlight, SortsWhatArrivesTogetherWithTheCall) {
  Gate gate;
  server_->set_handler("/mcp/terminal/execute", gate.handler("done"));
  start_bridge();
  send(tool_call("terminal_execute", 1) + ping(2));
  ASSERT_TRUE(gate.wait_for_arrival());
  EXPECT_EQ(output_after(1), pong(2));
  gate.open();
  EXPECT_EQ(output_after(2), pong(2) + text_result("done", 1));
  send(tool_call("docker_ps", 3) + cancellation("3") + ping(4));
  EXPECT_EQ(output_after(3), pong(2) + text_result("done", 1) + pong(4));
  EXPECT_EQ(finish(), pong(2) + text_result("done", 1) + pong(4));
  EXPECT_EQ(server_->request_count(), 1u);
}

// A host that gives up on a call (its request timeout) cancels it: the bridge closes that
// exchange at once, answers nothing for it, and serves the next call.
TEST_F(CallsInFlight, GivesUpTheCallInFlightWhenItIsCancelled) {
  ScriptedReply held;
  held.hold_until_client_closes = true;
  server_->set_reply("/mcp/terminal/execute", held);
  start_bridge();
  send(tool_call("terminal_execute", 1));
  ASSERT_TRUE(server_->wait_for_requests(1, answer_timeout));
  send(cancellation("\"1\""));  // another request: 1 and "1" are different ids
  send(ping(2));
  EXPECT_EQ(output_after(1), pong(2));
  EXPECT_EQ(server_->client_closes(), 0u);
  send(cancellation("1"));
  EXPECT_TRUE(server_->wait_for_client_closes(1, answer_timeout))
      << "the application still holds the cancelled exchange";
  send(tool_call("ping", 3));
  EXPECT_EQ(output_after(2), pong(2) + text_result("pong", 3));
  EXPECT_EQ(finish(), pong(2) + text_result("pong", 3));
  EXPECT_EQ(server_->request_count(), 2u);
}

// A call cancelled while it waits behind a slow one is never sent to the application: a command
// the person gave up on must not run later on a remote host.
TEST_F(CallsInFlight, NeverSendsACallCancelledWhileItWaits) {
  Gate gate;
  server_->set_handler("/mcp/terminal/execute", gate.handler("first"));
  server_->set_reply("/mcp/docker/ps", ScriptedReply::json(R"({"ok":true,"data":"second"})"));
  start_bridge();
  send(tool_call("terminal_execute", 1));
  ASSERT_TRUE(gate.wait_for_arrival());
  send(tool_call("docker_ps", 2) + tool_call("docker_ps", 3) + cancellation("2") + ping(4));
  // The ping is answered once everything before it has been sorted, the cancellation included.
  EXPECT_EQ(output_after(1), pong(4));
  gate.open();
  const std::string expected = pong(4) + text_result("first", 1) + text_result("second", 3);
  EXPECT_EQ(output_after(3), expected);
  EXPECT_EQ(finish(), expected);
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/mcp/terminal/execute");
  EXPECT_EQ(requests[1].path, "/mcp/docker/ps");
}

// A script pipes its requests and closes its end: the call in flight and every request behind it
// are still answered, in order, and then the bridge ends.
TEST_F(CallsInFlight, FinishesItsWorkWhenInputEndsDuringACall) {
  Gate gate;
  server_->set_handler("/mcp/terminal/execute", gate.handler("done"));
  start_bridge();
  send(tool_call("terminal_execute", 1) + tool_call("ping", 2) + ping(3));
  ASSERT_TRUE(gate.wait_for_arrival());
  bridge_->close_stdin();
  EXPECT_EQ(output_after(1), pong(3));
  gate.open();
  auto status = bridge_->wait(answer_timeout);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0));
  EXPECT_EQ(bridge_->stdout_text(), pong(3) + text_result("done", 1) + text_result("pong", 2));
}

// A line read while a call waits can run the bridge out of memory as it is read into values
// (here 450,000 zeros, 900 KB of text, under a small address space). It is answered at once
// with its id, as the same line read between calls is, and the next call is served.
TEST_F(CallsInFlight, AnswersALineThatRunsOutOfMemoryDuringACallWithItsId) {
#ifdef TESSOR_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  if (tessor::test::on_windows()) {
    GTEST_SKIP() << "the bridge's address space is limited through the shell's ulimit, which "
                    "Windows does not have";
  }
  std::string zeros = "[0";
  for (int i = 1; i < 450'000; ++i) zeros += ",0";
  zeros += "]";
  const std::string large_call =
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"docker_ps",)"
      R"("arguments":)" +
      zeros + "}}\n";
  Gate gate;
  server_->set_handler("/mcp/terminal/execute", gate.handler("done"));
  // Enough to start and to hold the line (from about 8 MiB), too little to read it into values
  // (about 24 MiB).
  start_bridge(14 * 1024);
  send(tool_call("terminal_execute", 5));
  ASSERT_TRUE(gate.wait_for_arrival());
  // Both are answered at once, while the call runs.
  send(large_call + ping(8));
  const std::string out_of_memory = R"({"jsonrpc":"2.0","id":6,"error":{"code":-32000,)"
                                    R"("message":"Not enough memory to answer this request"}})"
                                    "\n";
  EXPECT_EQ(output_after(2), out_of_memory + pong(8));
  send(tool_call("ping", 7));
  gate.open();
  const std::string expected =
      out_of_memory + pong(8) + text_result("done", 5) + text_result("pong", 7);
  EXPECT_EQ(output_after(4), expected);
  EXPECT_EQ(finish(), expected);
  EXPECT_EQ(server_->request_count(), 2u);
}

// A host that asked for progress hears every 5 s that its call still runs, which restarts its
// timer: a call of about 6 s gets exactly one notification, then its answer.
TEST_F(CallsInFlight, SaysEveryFiveSecondsThatALongCallStillRuns) {
  ScriptedReply slow = ScriptedReply::json(R"({"ok":true,"data":"done"})");
  slow.delay = 6s;
  server_->set_reply("/mcp/terminal/execute", slow);
  start_bridge();
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"_meta":{"progressToken":"p-1"},)"
       R"("name":"terminal_execute","arguments":{"session_id":"s"}}})"
       "\n");
  const std::string expected =
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":)"
      R"("Waiting for Tessor to finish the call: 5 s so far.","progress":5,"progressToken":"p-1"}})"
      "\n" +
      text_result("done", 1);
  EXPECT_EQ(output_after(2), expected);
  EXPECT_EQ(finish(), expected);
}

// The buffer that a text result is streamed through is taken when the loop starts. Should it
// not be had even then, the answer still carries the id it answers, and the loop goes on.
TEST_F(CallsInFlight, AnswersWithTheIdWhenTheStreamBufferCannotBeHad) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(in != nullptr && out != nullptr);
  // The second call's answer is an error, which takes no stream buffer.
  const std::string input = tool_call("ping", 5) + tool_call("nmap", 6);
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  int takes = 0;
  {
    tessor::platform::InputStream input_stream(fileno(in));
    tessor::mcp::ResponseWriter writer(fileno(out), [&takes](std::size_t) -> std::string {
      ++takes;
      throw std::bad_alloc();
    });
    tessor::tools::ApplicationAtPort port(server_->port());
    tessor::mcp::run_message_loop(input_stream, writer, port);
  }
  std::fclose(in);
  std::string written;
  std::rewind(out);
  char block[4096];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, out)) > 0) written.append(block, n);
  std::fclose(out);
  EXPECT_EQ(written,
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,)"
            R"("message":"Not enough memory to answer this request"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":6,"error":{"code":-32000,"message":"Unknown tool: nmap"}})"
            "\n");
  EXPECT_EQ(takes, 2);  // once at the start, once more for the text result
  EXPECT_EQ(server_->request_count(), 1u);
}

}  // namespace
