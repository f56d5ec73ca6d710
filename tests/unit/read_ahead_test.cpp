// The sorting of the input as it is read: which lines are answered at once, which calls wait and
// in what order they start, which cancellations take a call back or give one up, and what is
// left in the pipe past the bound; and the progress notifications of the calls whose host asked
// for them, on a clock the tests set.
#include "mcp/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/socket.h"
#include "platform/standard_streams.h"
#include "support/system.h"
#include "tools/tool_calls.h"

namespace tessor::mcp {
namespace {

std::string request(std::string_view id, std::string_view method) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) +
         R"("})";
}

std::string call(std::string_view id, std::string_view session = {}) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":"terminal_read","arguments":{)" +
         (session.empty() ? std::string() : R"("session_id":")" + std::string(session) + "\"") +
         "}}}";
}

std::string call_with(std::string_view id, std::string_view params) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":)" +
         std::string(params) + "}";
}

std::string cancel(std::string_view params) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled")" +
         (params.empty() ? std::string() : R"(,"params":)" + std::string(params)) + "}";
}

std::string out_of_memory(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"error":{"code":-32000,"message":"Not enough memory to answer this request"}})";
}

struct Options {
  std::size_t limit = 1024 * 1024;
  std::size_t calls_in_flight = max_calls_in_flight;
  std::size_t line_buffer = std::numeric_limits<std::size_t>::max();
  bool answers_run_out_of_memory = false;
};

// A read-ahead over a pipe that the test writes, and a log of everything it does, in order:
// "answer METHOD ID", "respond TEXT", "start ID", "give up ID", "progress TEXT".
class Sorting : public ::testing::Test {
 protected:
  using Clock = ReadAhead::Clock;
  static constexpr std::chrono::milliseconds interval{1000};

  void TearDown() override {
    read_ahead_.reset();
    reader_.reset();
    stream_.reset();
    for (int* fd : {&read_fd_, &write_fd_}) {
      if (*fd >= 0) test::close_descriptor(*fd);
      *fd = -1;
    }
  }

  void begin(Options options = {}) {
    TearDown();
    log_.clear();
    running_.clear();
    ASSERT_TRUE(test::make_pipe(read_fd_, write_fd_, false, false));
    stream_ = std::make_unique<platform::InputStream>(read_fd_);
    reader_ = std::make_unique<LineReader>(*stream_, options.line_buffer);
    const bool out_of_memory = options.answers_run_out_of_memory;
    read_ahead_ = std::make_unique<ReadAhead>(
        *reader_, options.limit,
        ReadAhead::Handlers{
            [this, out_of_memory](const json::JsonRpcRequest& request) {
              if (out_of_memory) throw std::bad_alloc();
              log_.push_back("answer " + request.method + " " + json::to_compact_text(request.id));
            },
            [this](json::ResponseRecord response) { log_.push_back("respond " + response.text); },
            [this](Lanes::Call number) {
              for (const auto& [id, running] : running_) {
                if (running->number == number) log_.push_back("give up " + id);
              }
            },
            [this](std::string line) { log_.push_back("progress " + line); }},
        interval, options.calls_in_flight);
  }

  // Sends the lines and sorts what they bring, as the loop does when the input is readable.
  // Sends the lines and sorts what they bring, as the loop does when the input is readable.
  // A ping of the test's own follows them: once it is answered, everything before it has been
  // sorted (a Windows pipe reaches the loop through a thread, a little later). What the pipe
  // cannot hold is written from a thread of its own.
  void send(const std::vector<std::string>& lines) {
    const std::string sync_id = "\"sync-" + std::to_string(++syncs_) + "\"";
    std::string bytes;
    for (const std::string& line : lines) (bytes += line) += "\n";
    bytes += request(sync_id, "ping") + "\n";
    std::thread writer([&] { EXPECT_TRUE(platform::write_stream(write_fd_, bytes)); });
    auto synced = [&] {
      for (auto it = log_.begin(); it != log_.end(); ++it) {
        if (it->find(sync_id) == std::string::npos) continue;
        log_.erase(it);
        return true;
      }
      return false;
    };
    while (!synced() && !read_ahead_->input_ended()) {
      platform::SocketWait input{stream_->waitable(), platform::readable, 0};
      ASSERT_GT(platform::wait_for_sockets({&input, 1}, 10000), 0);
      read_ahead_->read_input();
    }
    writer.join();
  }
  void end_input() {
    test::close_descriptor(write_fd_);
    write_fd_ = -1;
    while (!read_ahead_->input_ended()) {
      platform::SocketWait input{stream_->waitable(), platform::readable, 0};
      ASSERT_GT(platform::wait_for_sockets({&input, 1}, 10000), 0);
      read_ahead_->read_input();
    }
  }
  void read_all() {
    platform::SocketWait input{stream_->waitable(), platform::readable, 0};
    while (read_ahead_->wants_input() && platform::wait_for_sockets({&input, 1}, 0) > 0) {
      read_ahead_->read_input();
    }
  }
  // Starts every call that may start.
  void start() {
    while (std::unique_ptr<ReadCall> started = read_ahead_->start_next()) {
      const std::string id = json::to_compact_text(started->request.id);
      log_.push_back("start " + id);
      running_[id] = std::move(started);
    }
  }
  void finish(const std::string& id) {
    auto found = running_.find(id);
    ASSERT_NE(found, running_.end()) << id;
    read_ahead_->finished(found->second->number);
    running_.erase(found);
    read_ahead_->sort_buffered();
    read_all();
    start();
  }
  // What is sent when the wait comes back `after` the lines were read.
  std::vector<std::string> at(Clock::time_point read, std::chrono::milliseconds after) {
    log_.clear();
    read_ahead_->send_due_notifications(read + after);
    return log_;
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::unique_ptr<platform::InputStream> stream_;
  std::unique_ptr<LineReader> reader_;
  std::unique_ptr<ReadAhead> read_ahead_;
  std::map<std::string, std::unique_ptr<ReadCall>> running_;  // by id text
  std::vector<std::string> log_;
  int syncs_ = 0;
};

using Log = std::vector<std::string>;

TEST_F(Sorting, AnswersAllButCallsAtOnceAndStartsCallsByLane) {
  begin();
  send({call("1", "a"), request("2", "ping"), request("3", "tools/list"), call("4", "a"),
        call("5", "b"), call("6"), request("7", "initialize"), "not json", "  ", "\t",
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"});
  EXPECT_EQ(
      log_,
      (Log{
          "answer ping 2", "answer tools/list 3", "answer initialize 7",
          R"(respond {"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: expected ident at line 1 column 2"}})",
          "answer notifications/initialized null"}));
  log_.clear();
  start();
  EXPECT_EQ(log_, (Log{"start 1", "start 5", "start 6"}));
  log_.clear();
  finish("5");
  EXPECT_TRUE(log_.empty());
  finish("1");
  EXPECT_EQ(log_, (Log{"start 4"}));
  finish("4");
  finish("6");
  EXPECT_TRUE(read_ahead_->idle());
  EXPECT_FALSE(read_ahead_->input_ended());
  end_input();
  EXPECT_TRUE(read_ahead_->input_ended());
}

TEST_F(Sorting, Cancellations) {
  const struct {
    const char* name;
    Log before;  // sent, then every call that may start is started
    Log after;   // sent next
    Log expected;
  } rows[] = {
      {"a running call is given up",
       {call("1", "a")},
       {cancel(R"({"requestId":1,"reason":"timeout"})")},
       {"start 1", "give up 1"}},
      {"a string id is named by the same string",
       {call(R"("abc")")},
       {cancel(R"({"requestId":"abc"})")},
       {R"(start "abc")", R"(give up "abc")"}},
      {"\"1\" is not 1",
       {call("1"), call(R"("2")")},
       {cancel(R"({"requestId":"1"})"), cancel(R"({"requestId":2})")},
       {"start 1", R"(start "2")"}},
      {"a waiting call is taken back and never starts",
       {call("1", "a"), call("2", "a"), call("3", "a")},
       {cancel(R"({"requestId":2})")},
       {"start 1"}},
      {"no params, a null id, or params of another shape name nothing",
       {call("1")},
       {cancel(""), cancel(R"({"requestId":null})"), cancel("[1]"), cancel(R"({"id":1})")},
       {"start 1"}},
      {"an id that no call has changes nothing",
       {call("1")},
       {cancel(R"({"requestId":9})")},
       {"start 1"}},
  };
  for (const auto& row : rows) {
    begin();
    send(row.before);
    start();
    send(row.after);
    start();
    EXPECT_EQ(log_, row.expected) << row.name;
  }
  // Of two waiting calls with one id, the first is taken back.
  begin();
  send({call("1", "a"), call("2", "a"), call("3", "a"),
        call_with("2", R"({"arguments":{"session_id":"a"},"n":2})"), cancel(R"({"requestId":2})")});
  start();
  finish("1");
  finish("3");
  ASSERT_EQ(running_.count("2"), 1u);
  EXPECT_EQ(json::to_compact_text(running_["2"]->request.params),
            R"({"arguments":{"session_id":"a"},"n":2})");
}

TEST_F(Sorting, EndsTheInputAtALineThatIsNotUtf8) {
  begin();
  send({request("2", "ping"), "\"\xFF\"", request("3", "ping"), call("4")});
  EXPECT_EQ(log_, (Log{"answer ping 2"}));
  EXPECT_TRUE(read_ahead_->input_ended());
  start();
  EXPECT_EQ(log_, (Log{"answer ping 2"}));
  EXPECT_TRUE(read_ahead_->idle());
}

// A line that cannot be held, or whose answer runs out of memory, is answered at once as out of
// memory, with its id once that was read.
TEST_F(Sorting, AnswersALineThatRunsOutOfMemoryAtOnce) {
  begin({.answers_run_out_of_memory = true});
  send({request("6", "ping"), request(R"("pA")", "tools/list"),
        R"({"jsonrpc":"2.0","method":"ping"})", call("7")});
  start();
  EXPECT_EQ(log_, (Log{"respond " + out_of_memory("6"), "respond " + out_of_memory(R"("pA")"),
                       "respond " + out_of_memory("null"), "start 7"}));

  begin({.line_buffer = 256 * 1024});
  send(
      {request("1", "ping"),
       R"({"jsonrpc":"2.0","id":2,"method":"ping","pad":")" + std::string(1024 * 1024, 'p') + "\"}",
       request("3", "ping")});
  EXPECT_EQ(log_, (Log{"answer ping 1", "respond " + out_of_memory("null"), "answer ping 3"}));
}

// Past the bound, the input is left where it is: a ping behind many waiting calls of one
// session is answered only once most of them have started (about eight of them fit the bound),
// and every call starts in its turn.
TEST_F(Sorting, LeavesInputUnreadPastItsBound) {
  begin({.limit = 8 * 1024});
  std::string bytes;
  Log starts;
  for (int i = 0; i < 100; ++i) {
    bytes += call_with(std::to_string(i + 10), R"({"arguments":{"session_id":"one"},"pad":")" +
                                                   std::string(1000, 'p') + "\"}") +
             "\n";
    starts.push_back("start " + std::to_string(i + 10));
  }
  bytes += request("99", "ping") + "\n";
  // The pipe holds less than all of it.
  std::thread writer([&] { EXPECT_TRUE(platform::write_stream(write_fd_, bytes)); });
  Log seen;
  std::optional<std::size_t> ping_at;  // how many calls had started when the ping was answered
  while (seen.size() < 100 || !ping_at) {
    if (running_.empty()) {
      platform::SocketWait input{stream_->waitable(), platform::readable, 0};
      ASSERT_GT(platform::wait_for_sockets({&input, 1}, 10000), 0);
      read_ahead_->read_input();
      start();
    } else {
      finish(running_.begin()->first);
    }
    for (const std::string& entry : log_) {
      if (entry == "answer ping 99") {
        ping_at = seen.size();
      } else {
        seen.push_back(entry);
      }
    }
    log_.clear();
  }
  writer.join();
  EXPECT_EQ(seen, starts);
  EXPECT_GT(*ping_at, 80u);
}

std::string notification(std::string_view token, int progress, int seconds) {
  return R"(progress {"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"Waiting for Tessor to finish the call: )" +
         std::to_string(seconds) + R"( s so far.","progress":)" + std::to_string(progress) +
         R"(,"progressToken":)" + std::string(token) + "}}";
}

// The token is passed on as it was sent, its bytes as they stood in the request (1 and "1"
// differ, and a number is never written anew, whatever its form); a token of another kind, or
// none, gets nothing.
TEST_F(Sorting, SendsProgressWithTheTokenAsSentAndOnlyForAStringOrANumber) {
  const std::string long_number = "123456789012345678901234567890";
  const struct {
    std::string params;
    std::string token;  // empty: nothing is sent
  } rows[] = {
      {R"({"name":"ping","_meta":{"progressToken":"job-1"}})", R"("job-1")"},
      {R"({"_meta":{"progressToken":"\u00e9\n\/"},"name":"ping"})", R"("\u00e9\n\/")"},
      {"{\"_meta\":{\"progressToken\":\"caf\xC3\xA9 \xE2\x80\xA8\"}}",
       "\"caf\xC3\xA9 \xE2\x80\xA8\""},
      {R"({"_meta":{"progressToken":1}})", "1"},
      {R"({"_meta":{"progressToken":"1"}})", R"("1")"},
      {R"({"_meta":{"progressToken":-42}})", "-42"},
      {R"({"_meta":{"progressToken":18446744073709551615}})", "18446744073709551615"},
      {R"({"_meta":{"progressToken":18446744073709551616}})", "18446744073709551616"},
      {R"({"_meta":{"progressToken":2.5}})", "2.5"},
      {R"({"_meta":{"progressToken":-0}})", "-0"},
      {R"({"_meta":{"progressToken":1E2}})", "1E2"},
      {R"({"_meta":{"progressToken":1e-400}})", "1e-400"},
      {R"({"_meta":{"progressToken":-1.50e+3}})", "-1.50e+3"},
      {R"({"_meta":{"progressToken":)" + long_number + "}}", long_number},
      // White space around it is not the token's; of two tokens the last is the one read.
      {"{ \"_meta\" : { \"progressToken\" :\t7 \t} }", "7"},
      {R"({"_meta":{"progressToken":1,"progressToken":"two"}})", R"("two")"},
      {R"({"_meta":{"progressToken":1},"_meta":{"progressToken":2E0}})", "2E0"},
      {R"({"\u005fmeta":{"progress\u0054oken":3e0}})", "3e0"},
      {R"({"arguments":{"_meta":{"progressToken":"not this"}},"_meta":{"progressToken":0E1}})",
       "0E1"},
      {R"({"_meta":{"progressToken":null}})", ""},
      {R"({"_meta":{"progressToken":true}})", ""},
      {R"({"_meta":{"progressToken":{"id":1}}})", ""},
      {R"({"_meta":{"progressToken":[1]}})", ""},
      {R"({"_meta":{}})", ""},
      {R"({"name":"ping"})", ""},
      {R"({"_meta":"progressToken"})", ""},
      {R"({"_meta":[{"progressToken":1}]})", ""},
      {R"({"progressToken":1})", ""},
      {R"([{"_meta":{"progressToken":1}}])", ""},
  };
  for (const auto& row : rows) {
    begin();
    send({call_with("9", row.params)});
    const Clock::time_point read = Clock::now();
    start();
    Log expected;
    if (!row.token.empty()) expected.push_back(notification(row.token, 1, 1));
    EXPECT_EQ(at(read, std::chrono::milliseconds(1500)), expected) << row.params;
  }
}

// Nothing before the first interval has passed (a short call writes only its answer); then one
// notification per interval with a growing progress, one only when the wait comes back late,
// and the call keeps its own rhythm after it.
TEST_F(Sorting, SendsOneNotificationPerIntervalOnceTheFirstHasPassed) {
  begin();
  send({call_with("1", R"({"name":"ping","_meta":{"progressToken":"t"}})")});
  const Clock::time_point read = Clock::now();
  start();
  using std::chrono::milliseconds;
  EXPECT_TRUE(at(read, milliseconds(0)).empty());
  EXPECT_TRUE(at(read, milliseconds(900)).empty());
  EXPECT_EQ(at(read, milliseconds(1001)), Log{notification(R"("t")", 1, 1)});
  EXPECT_TRUE(at(read, milliseconds(1500)).empty());
  EXPECT_EQ(at(read, milliseconds(2001)), Log{notification(R"("t")", 2, 2)});
  EXPECT_EQ(at(read, milliseconds(3001)), Log{notification(R"("t")", 3, 3)});
  // Seven intervals late: one notification, counting the seconds really waited.
  EXPECT_EQ(at(read, milliseconds(10500)), Log{notification(R"("t")", 10, 10)});
  EXPECT_TRUE(at(read, milliseconds(10900)).empty());
  EXPECT_EQ(at(read, milliseconds(11001)), Log{notification(R"("t")", 11, 11)});
  // Nothing once the call has ended.
  finish("1");
  EXPECT_TRUE(at(read, milliseconds(20001)).empty());
}

// A call waiting its turn is counted from when it was read, and goes on with the same count
// once its turn comes; running calls of different sessions each keep their own. A cancelled
// call gets nothing more, and a request of any other method gets nothing at all.
TEST_F(Sorting, CountsEveryCallFromWhenItWasRead) {
  using std::chrono::milliseconds;
  begin({.calls_in_flight = 2});
  send(
      {call_with("1", R"({"name":"ping","arguments":{"session_id":"a"}})"),
       call_with("2", R"({"arguments":{"session_id":"b"},"_meta":{"progressToken":"r"}})"),
       call_with("3", R"({"arguments":{"session_id":"a"},"_meta":{"progressToken":"w"}})"),
       call_with("4", R"({"_meta":{"progressToken":"gone"}})"),
       R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"_meta":{"progressToken":"l"}}})"});
  const Clock::time_point read = Clock::now();
  start();
  log_.clear();
  EXPECT_EQ(at(read, milliseconds(1001)),
            (Log{notification(R"("r")", 1, 1), notification(R"("w")", 1, 1),
                 notification(R"("gone")", 1, 1)}));
  send({cancel(R"({"requestId":4})")});
  EXPECT_EQ(at(read, milliseconds(2001)),
            (Log{notification(R"("r")", 2, 2), notification(R"("w")", 2, 2)}));
  // Call 3's turn: its count goes on.
  finish("1");
  ASSERT_EQ(running_.count("3"), 1u);
  EXPECT_EQ(at(read, milliseconds(3001)),
            (Log{notification(R"("r")", 3, 3), notification(R"("w")", 3, 3)}));
  finish("2");
  EXPECT_EQ(at(read, milliseconds(4001)), (Log{notification(R"("w")", 4, 4)}));
}

// No notification line passes the host's bound: a call whose token would make one too long gets
// none, and goes on. A token just short enough gets its notifications, each within the bound at
// the largest counts.
TEST_F(Sorting, SendsNothingForACallWhoseNotificationWouldNotFit) {
  const std::size_t limit = tools::response_line_limit;
  const std::string longest = progress_notification(
      "\"\"", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(longest_progress_line(2), longest.size() + 1);
  const std::size_t fitting = limit - longest_progress_line(0);  // the token's bytes, quotes too
  for (std::size_t token_size : {fitting, fitting + 1, std::size_t{10} << 20}) {
    SCOPED_TRACE(token_size);
    std::string token(token_size, 't');
    token.front() = '"';
    token.back() = '"';
    begin({.limit = std::size_t{64} << 20});
    send({call_with("9", R"({"name":"ping","_meta":{"progressToken":)" + token + "}}")});
    const Clock::time_point read = Clock::now();
    start();
    ASSERT_EQ(log_, Log{"start 9"});
    const Log sent = at(read, std::chrono::milliseconds(1500));
    if (token_size > fitting) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], notification(token, 1, 1));
    // The counts here take one digit each, the longest twenty; "progress " is the log's.
    EXPECT_EQ(sent[0].size() - 9 + 1 + 2 * 19, limit);
  }
}

}  // namespace
}  // namespace tessor::mcp
