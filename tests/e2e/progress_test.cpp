// Long tool calls as a host sees them: the progress notifications of a call whose host asked for
// them, in flight or waiting its turn, and every step of a call watched, the connect and the hops
// after a redirect included. The loop runs here over pipes, with a short interval, against a
// scripted application on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "mcp/message_loop.h"
#include "platform/socket.h"
#include "platform/standard_streams.h"
#include "scripted_server.h"
#include "support/loop_under_test.h"
#include "support/system.h"
#include "tools/application.h"

namespace {

using tessor::sim::ScriptedReply;
using tessor::sim::ScriptedServer;
using namespace std::chrono_literals;
using tessor::test::answer_timeout;
using tessor::test::cancellation;
using tessor::test::LoopUnderTest;
using tessor::test::ping;
using tessor::test::pong;
namespace platform = tessor::platform;

std::string tool_call(int id, std::string_view tool, std::string_view meta = {}) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{)" +
         (meta.empty() ? std::string() : R"("_meta":)" + std::string(meta) + ",") + R"("name":")" +
         std::string(tool) + R"(","arguments":{"session_id":"s"}}})" + "\n";
}

std::string text_result(int id, std::string_view text) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":[{"text":")" +
         std::string(text) + R"(","type":"text"}]}})";
}

// A progress notification taken apart; `token` is empty for any other line.
struct Notification {
  std::string token;
  std::uint64_t progress = 0;
};

Notification notification_in(const std::string& line) {
  Notification seen;
  auto parsed = tessor::json::parse_value(line);
  if (!parsed) return seen;
  const auto& root = parsed.value().root();
  const auto* method = tessor::json::get_member(root, "method");
  if (method == nullptr || !method->is_string() ||
      method->as_string() != "notifications/progress") {
    return seen;
  }
  const auto* params = tessor::json::get_member(root, "params");
  const auto* token = params ? tessor::json::get_member(*params, "progressToken") : nullptr;
  const auto* progress = params ? tessor::json::get_member(*params, "progress") : nullptr;
  const auto* message = params ? tessor::json::get_member(*params, "message") : nullptr;
  EXPECT_TRUE(token && progress && message && message->is_string() &&
              progress->kind() == tessor::json::Value::Kind::unsigned_integer &&
              params->as_object().size() == 3 && root.as_object().size() == 3)
      << line;
  if (token == nullptr || progress == nullptr ||
      progress->kind() != tessor::json::Value::Kind::unsigned_integer) {
    return seen;
  }
  seen.token = tessor::json::to_compact_text(*token);
  seen.progress = progress->as_unsigned();
  return seen;
}

// The progress sent for `token` among `lines`, in order; each must be larger than the last.
std::vector<std::uint64_t> progress_of(const std::vector<std::string>& lines,
                                       std::string_view token) {
  std::vector<std::uint64_t> sent;
  for (const std::string& line : lines) {
    Notification seen = notification_in(line);
    if (seen.token != token) continue;
    if (!sent.empty()) {
      EXPECT_GT(seen.progress, sent.back()) << line;
    }
    sent.push_back(seen.progress);
  }
  return sent;
}

std::size_t notifications_in(const std::vector<std::string>& lines) {
  std::size_t count = 0;
  for (const std::string& line : lines) count += notification_in(line).token.empty() ? 0 : 1;
  return count;
}

class LongCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = ScriptedServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(server).value();
  }

  // The application stops first: a loop still waiting on it (a test that failed half-way) then
  // ends when its input does.
  void TearDown() override {
    server_.reset();
    loop_.reset();
  }

  LoopUnderTest* start_loop(std::chrono::milliseconds interval, std::uint16_t port = 0) {
    loop_.reset();
    loop_ = std::make_unique<LoopUnderTest>(
        std::make_unique<tessor::tools::ApplicationAtPort>(port != 0 ? port : server_->port()),
        interval);
    EXPECT_TRUE(loop_->ready());
    return loop_.get();
  }

  static ScriptedReply after(std::chrono::milliseconds delay, std::string data) {
    ScriptedReply reply = ScriptedReply::json(R"({"ok":true,"data":")" + data + "\"}");
    reply.delay = delay;
    return reply;
  }

  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<LoopUnderTest> loop_;
};

// A call that outlasts several intervals gets one notification per interval with a growing
// progress, then its answer; a call that ends within the first gets its answer alone, byte for
// byte as without a token.
TEST_F(LongCalls, ACallWithATokenIsSaidToRunUntilItsAnswer) {
  server_->set_reply("/mcp/terminal/execute", after(700ms, "long"));
  server_->set_reply("/mcp/docker/ps", after(0ms, "short"));
  auto loop = start_loop(100ms);
  loop->send(tool_call(1, "terminal_execute", R"({"progressToken":"job-1"})"));
  auto lines = loop->lines_once_it_ends_with(text_result(1, "long"));
  EXPECT_GE(progress_of(lines, R"("job-1")").size(), 3u);
  EXPECT_EQ(notifications_in(lines) + 1, lines.size()) << "only notifications before the answer";

  loop->send(tool_call(2, "docker_ps", R"({"progressToken":"job-2"})"));
  lines = loop->lines_once_it_ends_with(text_result(2, "short"));
  const std::vector<std::string> tail(lines.end() - 2, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{text_result(1, "long"), text_result(2, "short")}));
}

// The token goes back in the bytes the host sent, through the whole loop: a number is never
// written anew, in flight or waiting its turn.
TEST_F(LongCalls, TheTokenComesBackAsSent) {
  server_->set_reply("/mcp/terminal/execute", after(300ms, "first"));
  server_->set_reply("/mcp/docker/ps", after(300ms, "second"));
  auto loop = start_loop(50ms);
  loop->send(tool_call(1, "terminal_execute", R"({"progressToken":-0})") +
             tool_call(2, "docker_ps", R"({"progressToken":1E2})"));
  auto lines = loop->lines_once_it_ends_with(text_result(2, "second"));
  std::size_t in_flight = 0;
  std::size_t waiting = 0;
  for (const std::string& line : lines) {
    if (notification_in(line).token.empty()) continue;
    const bool first = line.ends_with(R"(,"progressToken":-0}})");
    const bool second = line.ends_with(R"(,"progressToken":1E2}})");
    EXPECT_TRUE(first || second) << line;
    in_flight += first ? 1 : 0;
    waiting += second ? 1 : 0;
  }
  EXPECT_GE(in_flight, 2u);
  EXPECT_GE(waiting, 2u);
}

// A call cancelled in flight gets nothing more: no answer and no notification.
TEST_F(LongCalls, NothingFollowsACancellation) {
  ScriptedReply held;
  held.hold_until_client_closes = true;
  server_->set_reply("/mcp/terminal/execute", held);
  auto loop = start_loop(50ms);
  loop->send(tool_call(7, "terminal_execute", R"({"progressToken":7})"));
  loop->lines_once([](const auto& lines) { return progress_of(lines, "7").size() >= 2; });
  loop->send(cancellation(7));
  ASSERT_TRUE(server_->wait_for_client_closes(1, answer_timeout));
  loop->send(ping(8));
  const auto before = loop->lines_once_it_ends_with(pong(8));
  std::this_thread::sleep_for(300ms);
  loop->send(ping(9));
  auto expected = before;
  expected.push_back(pong(9));
  EXPECT_EQ(loop->lines_once_it_ends_with(pong(9)), expected);
  EXPECT_EQ(loop->finish(), expected);
}

// A call waiting behind another is counted from when it was read, since its host's timer runs
// from then; the count goes on once its own turn comes. The call ahead of it has no token and
// gets nothing.
TEST_F(LongCalls, ACallWaitingItsTurnIsSaidToRunFromWhenItWasRead) {
  server_->set_reply("/mcp/terminal/execute", after(600ms, "first"));
  server_->set_reply("/mcp/docker/ps", after(400ms, "second"));
  auto loop = start_loop(100ms);
  loop->send(tool_call(1, "terminal_execute") +
             tool_call(2, "docker_ps", R"({"progressToken":"waits"})"));
  auto lines = loop->lines_once_it_ends_with(text_result(2, "second"));
  const auto first = std::find(lines.begin(), lines.end(), text_result(1, "first"));
  ASSERT_NE(first, lines.end());
  const std::vector<std::string> while_first_ran(lines.begin(), first);
  EXPECT_GE(progress_of(while_first_ran, R"("waits")").size(), 3u);
  EXPECT_EQ(notifications_in(while_first_ran), while_first_ran.size());
  const std::vector<std::string> in_its_turn(first + 1, lines.end() - 1);
  EXPECT_GE(progress_of(in_its_turn, R"("waits")").size(), 2u);
  progress_of(lines, R"("waits")");  // increasing across both
  EXPECT_EQ(notifications_in(lines) + 2, lines.size());
}

// An application that has stopped accepting (its accept queue is full) leaves the connect
// pending: the wait for it answers a ping, goes on with the notifications, and is given up by a
// cancellation, after which the bridge serves the next request.
TEST_F(LongCalls, AStalledConnectIsWatched) {
  auto listener = platform::listen_on_loopback(0, 0);
  ASSERT_TRUE(listener.ok()) << listener.error();
  const std::uint16_t port = platform::local_port(listener.value());
  // Fill the queue: connects complete until it is full, then one stays pending. Closed when the
  // test ends, whatever happens, so that a connect still waiting then fails.
  std::vector<platform::SocketHandle> fillers;
  struct Closer {
    std::vector<platform::SocketHandle>& sockets;
    ~Closer() {
      for (platform::SocketHandle socket : sockets) platform::close_socket(socket);
    }
  } closer{fillers};
  fillers.push_back(listener.value());
  bool stalled = false;
  for (int i = 0; i < 64 && !stalled; ++i) {
    platform::SocketHandle socket = platform::no_socket;
    const auto address = platform::look_up("127.0.0.1", port, true);
    ASSERT_TRUE(address.ok() && !address.value().empty());
    int status = platform::start_connect(address.value().front(), socket);
    ASSERT_TRUE(status == 0 || status == platform::connect_pending) << status;
    fillers.push_back(socket);
    if (status == platform::connect_pending) {
      platform::SocketWait wait{socket, platform::writable, 0};
      stalled = platform::wait_for_sockets({&wait, 1}, 300) == 0;
    }
  }
  ASSERT_TRUE(stalled) << "the listener's queue never filled";
  auto loop = start_loop(50ms, port);
  loop->send(tool_call(1, "terminal_execute", R"({"progressToken":"c"})"));
  loop->lines_once([](const auto& lines) { return progress_of(lines, R"("c")").size() >= 2; });
  loop->send(ping(2));
  loop->lines_once_it_ends_with(pong(2));
  loop->send(cancellation(1) + ping(3));
  loop->lines_once_it_ends_with(pong(3));
  loop->send(tool_call(4, "nmap"));
  const std::string unknown =
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"Unknown tool: nmap"}})";
  auto lines = loop->lines_once_it_ends_with(unknown);
  std::this_thread::sleep_for(200ms);
  for (platform::SocketHandle socket : fillers) platform::close_socket(socket);
  fillers.clear();
  auto all = loop->finish();
  EXPECT_EQ(all, lines) << "nothing after the cancellation";
  for (const std::string& line : all) {
    EXPECT_EQ(line.find(R"("id":1,)"), std::string::npos) << line;
  }
}

// A cancellation that comes while the call waits on a redirect's target is a cancellation all
// the same: nothing is written for the call.
TEST_F(LongCalls, ACancellationAfterARedirectWritesNothing) {
  ScriptedReply held;
  held.hold_until_client_closes = true;
  server_->set_reply("/held", held);
  for (int status : {307, 302}) {
    SCOPED_TRACE(status);
    server_->set_reply("/mcp/terminal/execute", ScriptedReply::redirect("/held", status));
    const std::size_t closes = server_->client_closes();
    auto loop = start_loop(5000ms);
    loop->send(tool_call(1, "terminal_execute"));
    // The redirect's target holds the request it got: the call now waits there.
    ASSERT_TRUE(server_->wait_for_requests(2, answer_timeout));
    loop->send(cancellation(1));
    ASSERT_TRUE(server_->wait_for_client_closes(closes + 1, answer_timeout));
    loop->send(ping(2));
    EXPECT_EQ(loop->lines_once_it_ends_with(pong(2)), std::vector<std::string>{pong(2)});
    EXPECT_EQ(loop->finish(), std::vector<std::string>{pong(2)});
    server_->clear_requests();
  }
}

}  // namespace
