// The sorting of lines read while a tool call runs: which are answered at once, which end the
// call in flight, which are dropped, and which wait their turn, in order; and the progress
// notifications of the calls whose host asked for them, on a clock the tests set.
#include "mcp/read_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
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

using platform::WatchVerdict;

std::string request(std::string_view id, std::string_view method) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) +
         R"("})";
}

std::string cancel(std::string_view params) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled")" +
         (params.empty() ? std::string() : R"(,"params":)" + std::string(params)) + "}";
}

// Input for one call in flight, sorted as the exchange would see it: each readable input is
// handed to the read-ahead until it says to stop watching or to give the call up.
struct Sorting {
  WatchVerdict verdict = WatchVerdict::keep_watching;
  std::vector<std::string> answered_at_once;  // the ids of pings answered at once
  std::vector<std::string> then_handled;      // the lines next() gives afterwards, in order
};

// With `pings_run_out_of_memory`, answering a ping at once throws std::bad_alloc, as writing its
// answer can.
Sorting sort_lines(const std::string& input, std::string_view in_flight_id,
                   std::size_t limit = 1024 * 1024, bool pings_run_out_of_memory = false) {
  std::FILE* file = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), file);
  std::rewind(file);
  Sorting sorting;
  {
    platform::InputStream stream(fileno(file));
    LineReader reader(stream);
    ReadAhead read_ahead(reader, stream.waitable(), limit, [&](const json::JsonRpcRequest& ping) {
      if (pings_run_out_of_memory) throw std::bad_alloc();
      sorting.answered_at_once.push_back(json::to_compact_text(ping.id));
    });
    auto id = json::parse_value(in_flight_id);
    EXPECT_TRUE(id.ok());
    platform::Watch watch = read_ahead.watch_for(id.value().root());
    EXPECT_TRUE(watch.on_readable);
    // A file is always readable; its end says to stop watching.
    for (int reads = 0; reads < 1000; ++reads) {
      sorting.verdict = watch.on_readable();
      if (sorting.verdict != WatchVerdict::keep_watching) break;
    }
    std::string_view line;
    ReadAhead::Status status;
    while ((status = read_ahead.next(line)) != ReadAhead::Status::end) {
      switch (status) {
        case ReadAhead::Status::line:
          sorting.then_handled.emplace_back(line);
          break;
        case ReadAhead::Status::too_long:
          sorting.then_handled.emplace_back("(too long)");
          break;
        case ReadAhead::Status::out_of_memory:
          sorting.then_handled.push_back("(out of memory, id " + std::string(line) + ")");
          break;
        case ReadAhead::Status::end:
          break;
      }
    }
  }
  std::fclose(file);
  return sorting;
}

TEST(ReadAhead, SortsTheLinesReadWhileACallRuns) {
  using Lines = std::vector<std::string>;
  const struct {
    const char* name;
    std::string in_flight;
    Lines input;
    WatchVerdict verdict;
    Lines answered_at_once;
    Lines then_handled;
  } rows[] = {
      {"a ping is answered at once, the rest waits in order",
       "1",
       {request("2", "tools/list"), request("3", "ping"), request("4", "tools/call")},
       WatchVerdict::stop_watching,
       {"3"},
       {request("2", "tools/list"), request("4", "tools/call")}},
      {"a cancellation of the call in flight gives it up; what follows is left for its turn",
       "1",
       {request("2", "tools/list"), cancel(R"({"requestId":1})"), request("3", "ping")},
       WatchVerdict::give_up,
       {},
       {request("2", "tools/list"), request("3", "ping")}},
      {"a string id in flight is named by the same string",
       R"("abc")",
       {cancel(R"({"requestId":"abc","reason":"timeout"})")},
       WatchVerdict::give_up,
       {},
       {}},
      {"a cancellation of a call that waits removes that call, and only the first of its id",
       "1",
       {request("2", "tools/call"), request("3", "tools/call"), request("2", "tools/call"),
        cancel(R"({"requestId":2})")},
       WatchVerdict::stop_watching,
       {},
       {request("3", "tools/call"), request("2", "tools/call")}},
      {"a cancellation of an unknown id changes nothing",
       "1",
       {request("2", "tools/call"), cancel(R"({"requestId":9})")},
       WatchVerdict::stop_watching,
       {},
       {request("2", "tools/call")}},
      {"\"1\" is not 1",
       "1",
       {cancel(R"({"requestId":"1"})"), request("\"2\"", "tools/call"),
        cancel(R"({"requestId":2})")},
       WatchVerdict::stop_watching,
       {},
       {request("\"2\"", "tools/call")}},
      {"a cancellation without params, or naming null, changes nothing",
       "null",
       {cancel(""), cancel(R"({"requestId":null})"), cancel("[1]"), request("null", "tools/call")},
       WatchVerdict::stop_watching,
       {},
       {request("null", "tools/call")}},
      {"a line that is not UTF-8 ends the input there, pings after it included",
       "1",
       {request("2", "ping"), "\"\xFF\"", request("3", "ping"), request("4", "tools/call")},
       WatchVerdict::stop_watching,
       {"2"},
       {}},
      {"lines that do not decode, and blank ones, keep their turn",
       "1",
       {"not json", "  ", request("5", "ping"), "{\"id\":6}"},
       WatchVerdict::stop_watching,
       {"5"},
       {"not json", "{\"id\":6}"}},
  };
  for (const auto& row : rows) {
    std::string input;
    for (const std::string& line : row.input) input += line + "\r\n";
    Sorting sorting = sort_lines(input, row.in_flight);
    EXPECT_EQ(static_cast<int>(sorting.verdict), static_cast<int>(row.verdict)) << row.name;
    EXPECT_EQ(sorting.answered_at_once, row.answered_at_once) << row.name;
    // After giving up, the lines not yet sorted stay with the reader; blank ones come out as
    // they are and are skipped by the loop.
    std::vector<std::string> handled;
    for (const std::string& line : sorting.then_handled) {
      if (line.find_first_not_of(' ') != std::string::npos) handled.push_back(line);
    }
    EXPECT_EQ(handled, row.then_handled) << row.name;
  }
}

// A line that runs out of memory while it is sorted is answered in its turn as out of memory,
// with its id once that was read (here a ping whose answer could not be written), and a
// cancellation of that id removes the answer like any other waiting one.
TEST(ReadAhead, KeepsTheIdOfALineThatRunsOutOfMemory) {
  using Lines = std::vector<std::string>;
  const struct {
    const char* name;
    Lines input;
    Lines then_handled;
  } rows[] = {
      {"a number id, in its turn",
       {request("5", "tools/list"), request("6", "ping"), request("7", "tools/call")},
       {request("5", "tools/list"), "(out of memory, id 6)", request("7", "tools/call")}},
      {"a string id, as it came", {request(R"("pA")", "ping")}, {R"((out of memory, id "pA"))"}},
      {"no id: nothing to keep", {R"({"jsonrpc":"2.0","method":"ping"})"}, {"(too long)"}},
      {"cancelled while it waits", {request("6", "ping"), cancel(R"({"requestId":6})")}, {}},
  };
  for (const auto& row : rows) {
    std::string input;
    for (const std::string& line : row.input) input += line + "\n";
    Sorting sorting = sort_lines(input, "1", 1024 * 1024, true);
    EXPECT_EQ(static_cast<int>(sorting.verdict), static_cast<int>(WatchVerdict::stop_watching))
        << row.name;
    EXPECT_TRUE(sorting.answered_at_once.empty()) << row.name;
    EXPECT_EQ(sorting.then_handled, row.then_handled) << row.name;
  }
}

// Past the bound, the input is left where it is: a ping behind many waiting lines is answered in
// its turn, not at once, and nothing read is lost.
TEST(ReadAhead, LeavesInputUnreadPastItsBound) {
  std::string input;
  std::vector<std::string> calls;
  // More than one read takes while a call runs, so that the ping is not among what is read.
  for (int i = 0; i < 100; ++i) {
    calls.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 10) +
                    R"(,"method":"tools/call","params":{"pad":")" + std::string(1000, 'p') +
                    R"("}})");
    input += calls.back() + "\n";
  }
  input += request("99", "ping") + "\n";
  Sorting sorting = sort_lines(input, "1", 8 * 1024);
  EXPECT_EQ(static_cast<int>(sorting.verdict), static_cast<int>(WatchVerdict::stop_watching));
  EXPECT_TRUE(sorting.answered_at_once.empty());
  calls.push_back(request("99", "ping"));
  EXPECT_TRUE(sorting.then_handled == calls) << sorting.then_handled.size() << " lines";
}

// One call in flight over a file of lines, with an interval of one second and a clock the test
// moves: what the read-ahead sends at each moment it is asked to.
class Progress : public ::testing::Test {
 protected:
  using Clock = ReadAhead::Clock;
  static constexpr std::chrono::milliseconds interval{1000};

  void TearDown() override {
    if (writer_.joinable()) writer_.join();
    read_ahead_.reset();
    reader_.reset();
    stream_.reset();
    for (int* fd : {&read_fd_, &write_fd_}) {
      if (*fd >= 0) test::close_descriptor(*fd);
      *fd = -1;
    }
  }

  // Takes the first line of `input` as the call in flight; what follows is read as it runs, and
  // more can be sent (see send).
  void begin(const std::string& input) {
    ASSERT_TRUE(test::make_pipe(read_fd_, write_fd_, false, false));
    // More than a pipe holds is written while the read-ahead reads it.
    if (input.size() > 16 * 1024) {
      writer_ = std::thread([this, input] { (void)platform::write_stream(write_fd_, input); });
    } else {
      send(input);
    }
    stream_ = std::make_unique<platform::InputStream>(read_fd_);
    reader_ = std::make_unique<LineReader>(*stream_);
    read_ahead_ = std::make_unique<ReadAhead>(
        *reader_, stream_->waitable(), 1024 * 1024, [](const json::JsonRpcRequest&) {},
        [this](std::string line) { sent_.push_back(std::move(line)); }, interval);
    start_call();
  }

  // The next line, begun as the call in flight (as the loop does); false at the end.
  bool start_call() {
    std::string_view line;
    if (read_ahead_->next(line) != ReadAhead::Status::line) return false;
    auto parsed = json::parse_request(line);
    EXPECT_TRUE(parsed.ok()) << line;
    call_ = std::move(parsed).value();
    // The call was read just before this; every moment below is measured from here.
    started_ = Clock::now();
    return read_ahead_->begin_call(call_.id, call_.params);
  }

  void send(const std::string& bytes) { ASSERT_TRUE(platform::write_stream(write_fd_, bytes)); }

  // What the input holds now, sorted as the exchange's wait would.
  void read_input() {
    platform::Watch watch = read_ahead_->watch_for(call_.id);
    platform::SocketWait input{watch.handle, platform::readable, 0};
    while (platform::wait_for_sockets({&input, 1}, 100) > 0) {
      if (watch.on_readable() != WatchVerdict::keep_watching) break;
    }
  }

  // What is sent when the wait comes back `after` the call began.
  std::vector<std::string> at(std::chrono::milliseconds after) {
    sent_.clear();
    platform::Watch watch = read_ahead_->watch_for(call_.id);
    const Clock::time_point now = started_ + after;
    if (watch.next_due() <= now) watch.on_due(now);
    return sent_;
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread writer_;
  std::unique_ptr<platform::InputStream> stream_;
  std::unique_ptr<LineReader> reader_;
  std::unique_ptr<ReadAhead> read_ahead_;
  json::JsonRpcRequest call_;
  Clock::time_point started_;
  std::vector<std::string> sent_;
};

std::string call_with(std::string_view id, std::string_view params) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":)" +
         std::string(params) + "}\n";
}

std::string notification(std::string_view token, int progress, int seconds) {
  return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"Waiting for Tessor to finish the call: )" +
         std::to_string(seconds) + R"( s so far.","progress":)" + std::to_string(progress) +
         R"(,"progressToken":)" + std::string(token) + "}}";
}

// The token is passed on as it was sent, its bytes as they stood in the request (1 and "1"
// differ, and a number is never written anew, whatever its form); a token of another kind, or
// none, gets nothing.
TEST_F(Progress, SendsTheTokenAsReadAndOnlyForAStringOrANumber) {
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
    TearDown();
    sent_.clear();
    begin(call_with("9", row.params));
    std::vector<std::string> expected;
    if (!row.token.empty()) expected.push_back(notification(row.token, 1, 1));
    EXPECT_EQ(at(std::chrono::milliseconds(1500)), expected) << row.params;
  }
}

// Nothing before the first interval has passed (a short call writes only its answer); then one
// notification per interval with a growing progress, one only when the wait comes back late,
// and the call keeps its own rhythm after it.
TEST_F(Progress, SendsOneNotificationPerIntervalOnceTheFirstHasPassed) {
  begin(call_with("1", R"({"name":"ping","_meta":{"progressToken":"t"}})"));
  using std::chrono::milliseconds;
  EXPECT_TRUE(at(milliseconds(0)).empty());
  EXPECT_TRUE(at(milliseconds(999)).empty());
  EXPECT_EQ(at(milliseconds(1001)), std::vector<std::string>{notification(R"("t")", 1, 1)});
  EXPECT_TRUE(at(milliseconds(1500)).empty());
  EXPECT_EQ(at(milliseconds(2001)), std::vector<std::string>{notification(R"("t")", 2, 2)});
  EXPECT_EQ(at(milliseconds(3001)), std::vector<std::string>{notification(R"("t")", 3, 3)});
  // Seven intervals late: one notification, counting the seconds really waited.
  EXPECT_EQ(at(milliseconds(10500)), std::vector<std::string>{notification(R"("t")", 10, 10)});
  EXPECT_TRUE(at(milliseconds(10900)).empty());
  EXPECT_EQ(at(milliseconds(11001)), std::vector<std::string>{notification(R"("t")", 11, 11)});
}

// A call waiting its turn is counted from when it was read, while the call before it runs, and
// goes on with the same count once its own turn comes. A cancelled one gets nothing more, and a
// request of any other method gets nothing at all.
TEST_F(Progress, CountsACallThatWaitsFromWhenItWasRead) {
  using std::chrono::milliseconds;
  begin(call_with("1", R"({"name":"ping"})") +
        call_with("2", R"({"name":"ping","_meta":{"progressToken":1E2}})") +
        call_with("3", R"({"name":"ping","_meta":{"progressToken":"gone"}})") +
        R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{"progressToken":"l"}}})"
        "\n");
  read_input();
  EXPECT_EQ(at(milliseconds(1001)),
            (std::vector<std::string>{notification("1E2", 1, 1), notification(R"("gone")", 1, 1)}));
  // A later read brings the cancellation of call 3.
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})"
       "\n");
  read_input();
  EXPECT_EQ(at(milliseconds(2001)), std::vector<std::string>{notification("1E2", 2, 2)});
  // Call 2's turn: its count goes on.
  const Clock::time_point first_started = started_;
  ASSERT_TRUE(start_call());
  ASSERT_EQ(json::to_compact_text(call_.id), "2");
  started_ = first_started;
  EXPECT_EQ(at(milliseconds(3001)), std::vector<std::string>{notification("1E2", 3, 3)});
}

// No notification line passes the host's bound: a call whose token would make one too long gets
// none, and goes on. A token just short enough gets its notifications, each within the bound at
// the largest counts.
TEST_F(Progress, SendsNothingForACallWhoseNotificationWouldNotFit) {
  const std::size_t limit = tools::response_line_limit;
  const std::string longest = progress_notification(
      "\"\"", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(longest_progress_line(2), longest.size() + 1);
  const std::size_t fitting = limit - longest_progress_line(0);  // the token's bytes, quotes too
  for (std::size_t token_size : {fitting, fitting + 1, std::size_t{10} << 20}) {
    SCOPED_TRACE(token_size);
    TearDown();
    sent_.clear();
    std::string token(token_size, 't');
    token.front() = '"';
    token.back() = '"';
    begin(call_with("9", R"({"name":"ping","_meta":{"progressToken":)" + token + "}}"));
    ASSERT_TRUE(call_.params.is_object());
    std::vector<std::string> sent = at(std::chrono::milliseconds(1500));
    if (token_size > fitting) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], notification(token, 1, 1));
    // The counts here take one digit each, the longest twenty.
    EXPECT_EQ(sent[0].size() + 1 + 2 * 19, limit);
  }
}

}  // namespace
}  // namespace tessor::mcp
