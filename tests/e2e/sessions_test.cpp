// Tool calls of several sessions at once, as a host that runs a model step's calls together
// sends them: calls of different sessions at the application side by side, the calls of one
// session one after another in their order, at most eight at once, and everything one call has
// alone (cancellation, progress, the port followed after a refusal, the owner check) kept for
// each. The loop runs in the test's process over pipes, against a scripted application.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/http/peer_owner.h"
#include "json/reader.h"
#include "json/writer.h"
#include "scripted_server.h"
#include "support/loop_under_test.h"
#include "support/loopback.h"
#include "tools/application.h"

namespace {

using tessor::sim::RecordedRequest;
using tessor::sim::ScriptedReply;
using tessor::sim::ScriptedServer;
using tessor::test::answer_timeout;
using tessor::test::cancellation;
using tessor::test::LoopUnderTest;
using tessor::test::ping;
using tessor::test::pong;
using namespace std::chrono_literals;
namespace json = tessor::json;
namespace platform = tessor::platform;
using Lines = std::vector<std::string>;

// A call whose arguments carry `n`, which the application answers with; `session` empty: none.
std::string call(int id, std::string_view session, std::string_view tool = "terminal_read",
                 std::string_view meta = {}) {
  std::string arguments = R"({"n":)" + std::to_string(id);
  if (!session.empty()) arguments += R"(,"session_id":")" + std::string(session) + "\"";
  arguments += "}";
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{)" +
         (meta.empty() ? std::string() : R"("_meta":)" + std::string(meta) + ",") +
         R"("arguments":)" + arguments + R"(,"name":")" + std::string(tool) + "\"}}\n";
}

// The answer the application gives a call: its own n.
std::string answer(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"content":[{"text":"reply-)" + std::to_string(id) + R"(","type":"text"}]}})";
}

std::string error_answer(int id, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"error":{"code":-32000,"message":")" + std::string(message) + "\"}}";
}

int n_of(const RecordedRequest& request) {
  auto body = json::parse_value(request.body);
  if (!body) return -1;
  const json::Value* n = json::get_member(body.value().root(), "n");
  return n != nullptr && n->kind() == json::Value::Kind::unsigned_integer
             ? static_cast<int>(n->as_unsigned())
             : -1;
}

ScriptedReply reply_for(const RecordedRequest& request) {
  return ScriptedReply::json(R"({"ok":true,"data":"reply-)" + std::to_string(n_of(request)) +
                             "\"}");
}

bool has_all(const Lines& lines, const Lines& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  });
}

// The application's side: how many requests it holds at once, and a gate that holds them all
// until the test opens it.
class Application {
 public:
  // Holds every request until open(), counting those it holds.
  tessor::sim::Handler gated() {
    return [this](const RecordedRequest& request) {
      std::unique_lock lock(mutex_);
      ++holding_;
      most_held_ = std::max(most_held_, holding_);
      arrived_.push_back(n_of(request));
      changed_.notify_all();
      changed_.wait_for(lock, answer_timeout, [&] { return open_; });
      --holding_;
      return reply_for(request);
    };
  }
  // Takes a while over each request, counting how many it holds at once.
  tessor::sim::Handler slow(std::chrono::milliseconds take) {
    return [this, take](const RecordedRequest& request) {
      {
        std::lock_guard lock(mutex_);
        most_held_ = std::max(most_held_, ++holding_);
        arrived_.push_back(n_of(request));
      }
      std::this_thread::sleep_for(take);
      std::lock_guard lock(mutex_);
      --holding_;
      return reply_for(request);
    };
  }
  bool wait_until_holding(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, answer_timeout, [&] { return holding_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  int most_held() {
    std::lock_guard lock(mutex_);
    return most_held_;
  }
  std::vector<int> arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  int most_held_ = 0;
  bool open_ = false;
  std::vector<int> arrived_;
};

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = ScriptedServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(server).value();
  }
  // The gate opens first, then the server stops: a loop still waiting on it ends with its input.
  void TearDown() override {
    application_.open();
    server_.reset();
    loop_.reset();
  }

  LoopUnderTest& start_loop(std::unique_ptr<tessor::tools::Application> application = nullptr,
                            std::chrono::milliseconds interval = 5s) {
    if (!application) {
      application = std::make_unique<tessor::tools::ApplicationAtPort>(server_->port());
    }
    loop_ = std::make_unique<LoopUnderTest>(std::move(application), interval);
    EXPECT_TRUE(loop_->ready());
    return *loop_;
  }

  Application application_;
  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<LoopUnderTest> loop_;
};

// All four are at the application at once, before any is answered; each answer carries its
// own call's text.
TEST_F(Sessions, CallsOfDifferentSessionsRunTogether) {
  server_->set_default_handler(application_.gated());
  auto& loop = start_loop();
  loop.send(call(1, "s1") + call(2, "s2") + call(3, "s3", "terminal_execute") + call(4, "s4"));
  ASSERT_TRUE(application_.wait_until_holding(4)) << application_.holding();
  // Answered at once while four calls wait.
  loop.send(ping(5));
  EXPECT_EQ(loop.lines_once_it_ends_with(pong(5)), Lines{pong(5)});
  application_.open();
  const Lines lines = loop.lines_once([](const Lines& l) { return l.size() == 5; });
  EXPECT_TRUE(has_all(lines, {answer(1), answer(2), answer(3), answer(4)}));
  EXPECT_EQ(loop.finish().size(), 5u);
}

// One after another, in the order they were read, each sent only once the one before it was
// answered; calls without a session run beside them.
TEST_F(Sessions, CallsOfOneSessionKeepTheirOrder) {
  server_->set_default_handler(application_.slow(30ms));
  auto& loop = start_loop();
  loop.send(call(1, "s") + call(2, "s") + call(3, "s") + call(4, "s"));
  const Lines lines = loop.lines_once([](const Lines& l) { return l.size() == 4; });
  EXPECT_EQ(lines, (Lines{answer(1), answer(2), answer(3), answer(4)}));
  EXPECT_EQ(application_.arrived(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(application_.most_held(), 1);
}

// At most eight at once; the ninth and tenth start as others end.
TEST_F(Sessions, AtMostEightCallsAreAtTheApplicationAtOnce) {
  server_->set_default_handler(application_.gated());
  auto& loop = start_loop();
  std::string calls;
  for (int id = 1; id <= 10; ++id) calls += call(id, std::to_string(id));
  loop.send(calls);
  ASSERT_TRUE(application_.wait_until_holding(8));
  loop.send(ping(11));
  loop.lines_once_it_ends_with(pong(11));
  EXPECT_EQ(application_.holding(), 8);
  application_.open();
  const Lines lines = loop.lines_once([](const Lines& l) { return l.size() == 11; });
  Lines expected;
  for (int id = 1; id <= 10; ++id) expected.push_back(answer(id));
  EXPECT_TRUE(has_all(lines, expected));
  EXPECT_EQ(application_.most_held(), 8);
}

// The cancelled call's exchange is closed and nothing is written for it; the other three are
// answered. A cancelled call still waiting for its session's turn never reaches the application.
TEST_F(Sessions, ACancelledCallIsGivenUpWhileTheOthersGoOn) {
  server_->set_default_handler(application_.gated());
  ScriptedReply held;
  held.hold_until_client_closes = true;
  server_->set_reply("/mcp/terminal/execute", held);
  auto& loop = start_loop();
  loop.send(call(1, "s1") + call(2, "s2", "terminal_execute") + call(3, "s3") + call(4, "s4") +
            call(5, "s1"));
  ASSERT_TRUE(application_.wait_until_holding(3));
  loop.send(cancellation(2) + cancellation(5));
  ASSERT_TRUE(server_->wait_for_client_closes(1, answer_timeout));
  loop.send(ping(6));
  loop.lines_once_it_ends_with(pong(6));
  application_.open();
  loop.lines_once([](const Lines& l) { return l.size() == 4; });
  const Lines lines = loop.finish();
  ASSERT_EQ(lines.size(), 4u) << "one line for each of 1, 3, 4 and the ping";
  EXPECT_TRUE(has_all(lines, {pong(6), answer(1), answer(3), answer(4)}));
  const auto arrived = application_.arrived();
  EXPECT_EQ(std::count(arrived.begin(), arrived.end(), 5), 0);
}

// Two calls with tokens run at once: each gets its own notifications, whole lines between the
// answers, until its own answer.
TEST_F(Sessions, CallsRunningTogetherEachGetTheirOwnProgress) {
  ScriptedReply slow = ScriptedReply::json(R"({"ok":true,"data":"reply-1"})");
  slow.delay = 500ms;
  server_->set_reply("/mcp/terminal/read", slow);
  ScriptedReply slower = ScriptedReply::json(R"({"ok":true,"data":"reply-2"})");
  slower.delay = 800ms;
  server_->set_reply("/mcp/terminal/execute", slower);
  auto& loop = start_loop(nullptr, 100ms);
  loop.send(call(1, "a", "terminal_read", R"({"progressToken":"one"})") +
            call(2, "b", "terminal_execute", R"({"progressToken":2})"));
  const Lines lines = loop.lines_once_it_ends_with(answer(2));
  const auto first_answer = std::find(lines.begin(), lines.end(), answer(1));
  ASSERT_NE(first_answer, lines.end());
  std::size_t one = 0, two = 0, two_before_first = 0;
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    if (it->find("notifications/progress") == std::string::npos) continue;
    auto parsed = json::parse_value(*it);
    ASSERT_TRUE(parsed.ok()) << *it;
    const json::Value* params = json::get_member(parsed.value().root(), "params");
    ASSERT_NE(params, nullptr);
    const std::string token = json::to_compact_text(*json::get_member(*params, "progressToken"));
    if (token == R"("one")") {
      EXPECT_LT(it, first_answer) << "nothing for a call after its answer";
      ++one;
    } else {
      ASSERT_EQ(token, "2");
      ++two;
      if (it < first_answer) ++two_before_first;
    }
  }
  EXPECT_GE(one, 3u);
  EXPECT_GE(two, 5u);
  EXPECT_GE(two_before_first, 3u);
}

// The application's port file, read again after a refusal, as a count the test can see.
std::atomic<int> port_file_reads = 0;
std::atomic<std::uint16_t> port_in_file = 0;
tessor::Result<std::uint16_t> read_port_file() {
  ++port_file_reads;
  return port_in_file.load();
}

// Calls that the application refused at its old port follow it to its new one, and the file is
// read once for all of them.
TEST_F(Sessions, CallsRefusedTogetherFollowThePortFileOnce) {
  server_->set_default_handler(application_.gated());
  port_file_reads = 0;
  port_in_file = server_->port();
  const std::uint16_t gone = tessor::test::unused_port();
  auto application = std::make_unique<tessor::tools::ApplicationAtPort>(
      gone, tessor::backend::Route{}, &read_port_file);
  auto& loop = start_loop(std::move(application));
  loop.send(call(1, "s1") + call(2, "s2") + call(3, "s3") + call(4, "s4"));
  ASSERT_TRUE(application_.wait_until_holding(4));
  application_.open();
  const Lines lines = loop.lines_once([](const Lines& l) { return l.size() == 4; });
  EXPECT_TRUE(has_all(lines, {answer(1), answer(2), answer(3), answer(4)}));
  EXPECT_EQ(port_file_reads, 1);
  // Later calls go to the new port at once.
  loop.send(call(5, "s1"));
  EXPECT_EQ(loop.lines_once_it_ends_with(answer(5)).size(), 5u);
  EXPECT_EQ(port_file_reads, 1);
}

// The second listener asked about is another user's: that call gets the refusal and sends
// nothing, the others are served.
class SecondIsAnotherUsers final : public tessor::backend::http::OwnerLookup {
 public:
  platform::SocketOwner owner_of_peer(platform::SocketHandle) const override {
    platform::SocketOwner owner;
    owner.kind = platform::SocketOwner::Kind::user;
    owner.user.key = ++questions_ == 2 ? "2002" : "1001";
    return owner;
  }
  platform::UserId own_user() const override { return platform::UserId{"1001", false}; }

 private:
  mutable std::atomic<int> questions_ = 0;
};

TEST_F(Sessions, AnOwnerRefusalEndsOneCallWhileTheOthersAreServed) {
  server_->set_default_handler(application_.gated());
  static const SecondIsAnotherUsers owners;
  tessor::backend::Route route;
  route.owners = &owners;
  auto application = std::make_unique<tessor::tools::ApplicationAtPort>(
      server_->port(), route, tessor::backend::find_backend_port);
  auto& loop = start_loop(std::move(application));
  loop.send(call(1, "s1") + call(2, "s2") + call(3, "s3"));
  // The refusal is answered while the others wait.
  const Lines refused = loop.lines_once([](const Lines& l) { return l.size() == 1; });
  const std::string text = "HTTP request to Tessor failed: the program listening on 127.0.0.1:" +
                           std::to_string(server_->port()) + " belongs to another user";
  EXPECT_EQ(refused, Lines{error_answer(2, text)});
  ASSERT_TRUE(application_.wait_until_holding(2));
  application_.open();
  const Lines lines = loop.lines_once([](const Lines& l) { return l.size() == 3; });
  EXPECT_TRUE(has_all(lines, {answer(1), answer(3)}));
  const auto arrived = application_.arrived();
  EXPECT_EQ(std::set<int>(arrived.begin(), arrived.end()), (std::set<int>{1, 3}));
}

// A random mix of calls over a few sessions and none, pings and cancellations: every line is
// whole and parses, every answer carries its own call's text, no id is answered twice, every
// call not cancelled is answered, and each session's calls not cancelled reach the application in
// order.
TEST_F(Sessions, ARandomMixKeepsEveryAnswerWithItsCall) {
  std::mutex mutex;
  std::map<std::string, std::vector<int>> arrivals;  // by session
  std::mt19937 random(20270102);
  server_->set_default_handler([&](const RecordedRequest& request) {
    std::string session;
    auto body = json::parse_value(request.body);
    if (body) {
      if (const json::Value* s = json::get_member(body.value().root(), "session_id")) {
        session = std::string(s->as_string());
      }
    }
    std::chrono::milliseconds pause;
    {
      std::lock_guard lock(mutex);
      arrivals[session].push_back(n_of(request));
      pause = std::chrono::milliseconds(random() % 8);
    }
    std::this_thread::sleep_for(pause);
    return reply_for(request);
  });
  auto& loop = start_loop();
  std::set<int> calls, cancelled, pings;
  std::map<std::string, std::vector<int>> sent;
  const char* sessions[] = {"a", "b", "c", "d", ""};
  std::string input;
  int id = 1;
  for (int batch = 0; batch < 20; ++batch) {
    for (int i = 0; i < 10; ++i, ++id) {
      const unsigned what = random() % 10;
      if (what < 7) {
        const std::string session = sessions[random() % 5];
        input += call(id, session);
        calls.insert(id);
        sent[session].push_back(id);
      } else if (what < 9) {
        input += ping(id);
        pings.insert(id);
      } else if (!calls.empty()) {
        const int victim = *std::next(calls.begin(), static_cast<long>(random() % calls.size()));
        input += cancellation(victim);
        cancelled.insert(victim);
      }
    }
    loop.send(input);
    input.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
  }
  loop.send(ping(100000));
  const Lines lines = loop.lines_once([&](const Lines& l) {
    std::size_t answered_calls = 0;
    for (const std::string& line : l) answered_calls += line.find("reply-") != std::string::npos;
    return answered_calls >= calls.size() - cancelled.size() &&
           std::find(l.begin(), l.end(), pong(100000)) != l.end();
  });
  const Lines all = loop.finish();
  std::map<int, int> answers;
  for (const std::string& line : all) {
    auto parsed = json::parse_value(line);
    ASSERT_TRUE(parsed.ok()) << line;
    const json::Value* answered = json::get_member(parsed.value().root(), "id");
    ASSERT_NE(answered, nullptr) << line;
    const int n = static_cast<int>(answered->as_unsigned());
    ++answers[n];
    if (pings.count(n) != 0 || n == 100000) {
      EXPECT_EQ(line, pong(n));
    } else {
      EXPECT_EQ(line, answer(n)) << "an answer with another call's text";
    }
  }
  for (const auto& [n, count] : answers) EXPECT_EQ(count, 1) << "id " << n;
  for (int n : calls) {
    if (cancelled.count(n) == 0) {
      EXPECT_EQ(answers.count(n), 1u) << "call " << n;
    }
  }
  for (int n : pings) EXPECT_EQ(answers.count(n), 1u) << "ping " << n;
  std::lock_guard lock(mutex);
  // A cancelled call frees its session at once, and the next may reach the application before
  // the cancelled one's request was all read there: only the others keep their order.
  for (const auto& [session, order] : arrivals) {
    if (session.empty()) continue;
    std::vector<int> kept;
    for (int n : order) {
      if (cancelled.count(n) == 0) kept.push_back(n);
    }
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end())) << "session " << session;
  }
}

}  // namespace
