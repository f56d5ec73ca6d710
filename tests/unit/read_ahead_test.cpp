// The sorting of lines read while a tool call runs: which are answered at once, which end the
// call in flight, which are dropped, and which wait their turn, in order.
#include "mcp/read_ahead.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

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

Sorting sort_lines(const std::string& input, std::string_view in_flight_id,
                   std::size_t limit = 1024 * 1024) {
  std::FILE* file = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), file);
  std::rewind(file);
  Sorting sorting;
  {
    platform::InputStream stream(fileno(file));
    LineReader reader(stream);
    ReadAhead read_ahead(reader, stream.waitable(), limit, [&](const json::JsonRpcRequest& ping) {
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
      sorting.then_handled.push_back(status == ReadAhead::Status::line ? std::string(line)
                                                                       : "(too long)");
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

}  // namespace
}  // namespace tessor::mcp
