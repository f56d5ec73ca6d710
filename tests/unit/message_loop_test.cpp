// The line loop and method dispatch: which lines are answered, with what, and in which bytes.
// Tool calls are not reached here (they need the local application; see tests/e2e).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "json/reader.h"
#include "json/rpc.h"
#include "json/writer.h"
#include "mcp/dispatch.h"
#include "mcp/message_loop.h"
#include "platform/standard_streams.h"
#include "support/system.h"
#include "tools/application.h"
#include "tools/tool_calls.h"

namespace tessor::mcp {
namespace {

// What was written to a temporary file, which is then closed.
std::string read_and_close(std::FILE* file) {
  std::string written;
  std::rewind(file);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) written.append(buffer, n);
  std::fclose(file);
  return written;
}

// Runs the loop over a temporary file as standard input and returns what it wrote.
std::string run_loop(const std::string& input) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  tools::ApplicationAtPort port(0);
  run_message_loop(fileno(in), fileno(out), port);
  std::fclose(in);
  return read_and_close(out);
}

constexpr const char* initialize_answer =
    R"("result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tessor-terminal","version":"1.0.0"}}})";

TEST(Dispatch, AnswersEachMethod) {
  const struct {
    std::string line;
    std::string expected;  // empty: no output
  } rows[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       std::string(R"({"jsonrpc":"2.0","id":1,)") + initialize_answer},
      {R"({"jsonrpc":"1.0","id":"a","method":"initialize"})",
       std::string(R"({"jsonrpc":"2.0","id":"a",)") + initialize_answer},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":4,"method":"notifications/cancelled","params":{"requestId":3}})",
       ""},
      {R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":{"k":[1]},"result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"Initialize"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: Initialize"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: notifications/progress"}})"},
      {R"({"jsonrpc":"2.0","id":1e2,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":100.0,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list "})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: tools/list "}})"},
      {"hello",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: expected value at line 1 column 1"}})"},
      {"\xC2\xA0{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: expected value at line 1 column 1"}})"},
      {"", ""},
      {" \t ", ""},
      {"\xC2\xA0\xE3\x80\x80\x0B", ""},
  };
  tools::ApplicationAtPort port(0);
  for (const auto& row : rows) {
    auto response = handle_line(row.line, port);
    std::string text = response ? json::to_compact_text(*response) : "";
    EXPECT_EQ(text, row.expected) << row.line;
  }
}

// No answer passes the host's line, whatever the line it answers: a 10 MiB method name is cut
// where a character ends, and a parse error that quotes a 10 MiB string is cut the same way.
TEST(Dispatch, KeepsEveryAnswerWithinTheHostsLine) {
  const std::size_t limit = tools::response_line_limit;
  const std::string long_name(10 << 20, 'n');
  std::string accented;
  while (accented.size() < (10u << 20)) accented += "\xC3\xA9";
  const struct {
    std::string line;
    std::string start;      // of the message
    std::size_t line_size;  // of the answer, its line feed included
  } rows[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":")" + long_name + "\"}", "Method not found: nnn", limit},
      // A character of two bytes would pass the limit by one.
      {R"({"jsonrpc":"2.0","id":70,"method":")" + accented + "\"}", "Method not found: \xC3\xA9",
       limit - 1},
      {"\"" + long_name + "\"", "Parse error: invalid type: string \"nnn", limit},
  };
  tools::ApplicationAtPort port(0);
  for (const auto& row : rows) {
    auto response = handle_line(row.line, port);
    ASSERT_TRUE(response);
    const std::string text = json::to_compact_text(*response);
    EXPECT_EQ(text.size() + 1, row.line_size) << row.start;
    auto read = json::parse_value(text);
    ASSERT_TRUE(read.ok()) << row.start;
    const json::Value* error = json::get_member(read.value().root(), "error");
    ASSERT_NE(error, nullptr);
    std::string_view message = json::get_member(*error, "message")->as_string();
    EXPECT_EQ(message.substr(0, row.start.size()), row.start);
  }
}

TEST(MessageLoop, LinesAndTheirEndings) {
  const std::string ping1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string ping2 = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  const std::string answer1 = R"({"jsonrpc":"2.0","id":1,"result":{}})"
                              "\n";
  const std::string answer2 = R"({"jsonrpc":"2.0","id":2,"result":{}})"
                              "\n";
  const std::string parse_error_prefix = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)";
  const struct {
    std::string input;
    std::string expected;
  } rows[] = {
      {"", ""},
      {"\n\r\n  \n\t\n", ""},
      {ping1 + "\r\n" + ping2 + "\n", answer1 + answer2},
      {"\t " + ping1 + " \t\n", answer1},
      {ping1, answer1},  // last line without a line ending
      {ping1 + "\r", answer1},
      {"{\"jsonrpc\":\"2.0\",\n\"id\":1,\"method\":\"ping\"}\n",
       parse_error_prefix +
           R"("message":"Parse error: EOF while parsing a value at line 1 column 17"}})"
           "\n" +
           parse_error_prefix +
           R"("message":"Parse error: invalid type: string \"id\", expected struct JsonRpcRequest at line 1 column 4"}})"
           "\n"},
      {ping1 + ping2 + "\n",
       parse_error_prefix + R"("message":"Parse error: trailing characters at line 1 column 41"}})"
                            "\n"},
      // A line that is not UTF-8 ends the loop: it and every later line stay unanswered.
      {ping1 + "\n\"\xFF\"\n" + ping2 + "\n", answer1},
      {ping1 + "\n" + ping2 + "\xC3", answer1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(run_loop(row.input), row.expected) << row.input;
  }
}

TEST(MessageLoop, LongLinesAndManyBlankLines) {
  std::string big_id(3 << 20, 'x');
  std::string line = R"({"jsonrpc":"2.0","id":")" + big_id + R"(","method":"ping"})";
  std::string input = std::string(100000, '\n') + line + "\n";
  EXPECT_EQ(run_loop(input), R"({"jsonrpc":"2.0","id":")" + big_id +
                                 R"(","result":{}})"
                                 "\n");
}

// An id too long for any answer line to stay within the host's bound is the one part of an
// answer that cannot be cut: whatever the request, the answer says so, without the id. An id
// that leaves the answer just within the bound is kept.
TEST(MessageLoop, AnswersAnIdTooLongForTheHostsLineWithoutIt) {
  const std::size_t limit = tools::response_line_limit;
  const std::string huge_id(10 << 20, 'x');
  const std::string pong_frame = R"({"jsonrpc":"2.0","id":"","result":{}})";
  const std::string fitting_id(limit - 1 - pong_frame.size(), 'y');
  // Built in steps: GCC 12 warns of a literal added to a temporary.
  std::string rejected =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request id too long to answer: the answer would be )";
  rejected += std::to_string(pong_frame.size() + huge_id.size() + 1);
  rejected += " bytes > ";
  rejected += std::to_string(limit);
  rejected += "\"}}\n";
  auto request = [](const std::string& id, std::string_view method) {
    std::string line = R"({"jsonrpc":"2.0","id":")";
    line += id;
    line += R"(","method":")";
    line += method;
    line += "\"}\n";
    return line;
  };
  EXPECT_EQ(run_loop(request(huge_id, "ping")), rejected);
  const std::string unknown = run_loop(request(huge_id, "no/such/method"));
  EXPECT_EQ(unknown.substr(0, 59),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message")");
  EXPECT_LE(unknown.size(), limit);
  const std::string kept = run_loop(request(fitting_id, "ping"));
  EXPECT_EQ(kept.size(), limit);
  EXPECT_EQ(kept.substr(0, 30), R"({"jsonrpc":"2.0","id":"yyyyyyy)");
}

// A text result goes out in chunks as it is escaped: the bytes must be those of the whole line,
// with escapes and multi-byte characters falling across the chunks' edges.
TEST(MessageLoop, WritesATextResultInChunksAsItIsEscaped) {
  std::string records = "[";
  for (int i = 0; i < 40000; ++i) {
    if (i > 0) records += ',';
    records += R"({"name":"line \")" + std::to_string(i) + R"(\"\n\u00e9\u2603","n":)" +
               std::to_string(i) + R"(,"f":0.5})";
  }
  records += "]";
  std::string long_string = "\"";
  long_string.append(json::text_chunk_size - 3, 'a');
  for (int i = 0; i < 60000; ++i) long_string += R"(\\\"\t\u0001\u00e9)";
  long_string += "\"";
  for (const std::string& data : {records, long_string}) {
    auto parsed = json::parse_value_in_place(data);
    ASSERT_TRUE(parsed) << parsed.error();
    json::ResponseRecord response{
        json::result_response_head(json::Value::unsigned_integer(7), 0) + R"({"text":)",
        json::TextResult{std::move(parsed.value()), "}"}};
    const std::string expected = json::to_compact_text(response) + "\n";
    ASSERT_GT(expected.size(), 2 * json::text_chunk_size);

    std::FILE* out = std::tmpfile();
    write_response(fileno(out), std::move(response));
    std::string written = read_and_close(out);
    EXPECT_TRUE(written == expected) << "wrote " << written.size() << " of " << expected.size();
  }
}

// A host or shell may hand down its own pipes in non-blocking mode. An input with nothing in it
// yet must be waited on, not taken for the end; an output that is full for the moment must be
// waited on, not given up (the rest of a long answer would be lost while later ones arrive).
TEST(MessageLoop, WaitsOnNonBlockingPipes) {
  const std::string big_id(1 << 20, 'x');  // an answer far longer than a pipe holds
  const std::string input = std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + "\n" +
                            R"({"jsonrpc":"2.0","id":")" + big_id + R"(","method":"ping"})" + "\n" +
                            R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n";
  const std::string expected = std::string(R"({"jsonrpc":"2.0","id":1,"result":{}})") + "\n" +
                               R"({"jsonrpc":"2.0","id":")" + big_id + R"(","result":{}})" + "\n" +
                               R"({"jsonrpc":"2.0","id":3,"result":{}})" + "\n";
  const struct {
    bool nonblocking_input;
    bool nonblocking_output;
  } rows[] = {{true, false}, {false, true}, {true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("non-blocking input ") + (row.nonblocking_input ? "yes" : "no") +
                 ", output " + (row.nonblocking_output ? "yes" : "no"));
    int in_read = -1, in_write = -1, out_read = -1, out_write = -1;
    ASSERT_TRUE(test::make_pipe(in_read, in_write, row.nonblocking_input, false));
    ASSERT_TRUE(test::make_pipe(out_read, out_write, false, row.nonblocking_output));
    std::thread loop([&] {
      tools::ApplicationAtPort port(0);
      run_message_loop(in_read, out_write, port);
      test::close_descriptor(out_write);
    });
    // The loop finds its input empty first, and then gets it in pieces.
    std::thread feeder([&] {
      for (std::size_t at = 0; at < input.size(); at += 300000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::string_view piece = std::string_view(input).substr(at, 300000);
        ASSERT_TRUE(platform::write_stream(in_write, piece));
      }
      test::close_descriptor(in_write);
    });
    // A reader that falls behind, so that the output fills up.
    std::string received;
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      platform::InputStream output(out_read);
      char block[4096];
      long n;
      while ((n = output.read(block, sizeof block)) > 0) {
        received.append(block, static_cast<std::size_t>(n));
        if (received.size() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    feeder.join();
    loop.join();
    test::close_descriptor(in_read);
    test::close_descriptor(out_read);
    EXPECT_TRUE(received == expected)
        << "received " << received.size() << " of " << expected.size() << " bytes";
  }
}

// A line longer than the loop can hold is answered as out of memory, with id null (it was never
// read), and skipped up to its line feed; the lines around it are served.
TEST(MessageLoop, AnswersALineTooLongToHoldAndGoesOn) {
  const std::string ping1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string ping2 = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  const std::string answer1 = R"({"jsonrpc":"2.0","id":1,"result":{}})"
                              "\n";
  const std::string answer2 = R"({"jsonrpc":"2.0","id":2,"result":{}})"
                              "\n";
  const std::string out_of_memory = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,)"
                                    R"("message":"Not enough memory to answer this request"}})"
                                    "\n";
  constexpr std::size_t limit = 4096;
  const std::string long_line =
      R"({"jsonrpc":"2.0","id":")" + std::string(200000, 'x') + R"(","method":"ping"})";
  // The longest line the limit holds, line feed included.
  const std::string fitting_id(
      limit - 1 - std::string_view(R"({"jsonrpc":"2.0","id":"","method":"ping"})").size(), 'y');
  const std::string fitting = R"({"jsonrpc":"2.0","id":")" + fitting_id + R"(","method":"ping"})";
  const struct {
    std::string input;
    std::string expected;
  } rows[] = {
      {ping1 + "\n" + long_line + "\n" + ping2 + "\n", answer1 + out_of_memory + answer2},
      {long_line + "\r\n" + long_line + "\n" + ping2, out_of_memory + out_of_memory + answer2},
      {ping1 + "\n" + long_line, answer1 + out_of_memory},  // the last line, without a line feed
      {fitting + "\n" + ping2 + "\n",
       R"({"jsonrpc":"2.0","id":")" + fitting_id + R"(","result":{}})" + "\n" + answer2},
  };
  for (const auto& row : rows) {
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::fwrite(row.input.data(), 1, row.input.size(), in);
    std::rewind(in);
    {
      platform::InputStream input(fileno(in));
      ResponseWriter writer(fileno(out));
      MessageLoopLimits limits;
      limits.line_buffer = limit;
      tools::ApplicationAtPort port(0);
      run_message_loop(input, writer, port, limits);
    }
    std::fclose(in);
    const std::string written = read_and_close(out);
    EXPECT_TRUE(written == row.expected)
        << row.input.substr(0, 80) << "\nwrote: " << written.substr(0, 200);
  }
}

}  // namespace
}  // namespace tessor::mcp
