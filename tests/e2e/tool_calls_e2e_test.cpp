// Whole tool calls through the built bridge: a tools/call line in, a scripted loopback
// application (or tessor-sim) answering, and the exact response line out. Covers the request on
// the wire, every reply shape, HTTP framings, redirects, proxies, and start-up against the
// stand-in.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/socket.h"
#include "scripted_server.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/system.h"
#include "support/test_proxies.h"

namespace {

using tessor::sim::Framing;
using tessor::sim::ScriptedReply;
using tessor::sim::ScriptedServer;
using tessor::test::ProcessOptions;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto process_timeout = 120s;
// 10 * 1024 * 1024 bytes, counted on a reply body as it arrives. The limit on answer lines further
// down is the same number but is measured on the bridge's output, so the two are kept apart.
constexpr std::size_t body_limit = 10'485'760;

// The arguments are pasted in as JSON text. An empty string leaves the member out, while "null"
// sends an explicit null, so tests can tell the two apart. tool_call("ping", "", 3) ends in
// "params":{"name":"ping"}} and a line feed.
std::string tool_call(std::string_view tool, std::string_view arguments, int id = 1) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + "\"";
  if (!arguments.empty()) line += R"(,"arguments":)" + std::string(arguments);
  return line + "}}\n";
}

// The text goes between the quotes unchanged, so callers must pass it already escaped for JSON,
// with a line break written as \n. The member order is part of what is pinned, because the tests
// compare whole lines.
std::string text_result(std::string_view escaped_text, int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":[{"text":")" +
         std::string(escaped_text) + R"(","type":"text"}]}})" + "\n";
}

// The counterpart of text_result for a failed call, with the message likewise already escaped. A
// failed call has an "error" member in place of "result".
std::string error_result(std::string_view escaped_message, int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"error":{"code":-32000,"message":")" + std::string(escaped_message) + "\"}}\n";
}

// The lines of an output in sorted order: calls that name no session run side by side, and
// their answers come in the order the calls end.
std::vector<std::string> sorted_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    // The line feed stays with its line, so joining or splitting lines differently shows up in a
    // comparison.
    lines.push_back(output.substr(start, end + 1 - start));
  }
  // A last piece without a line feed is kept as it is. An answer that lacks its line end then
  // differs from the expected line and is not quietly accepted.
  if (start < output.size()) lines.push_back(output.substr(start));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Keeps failure messages readable when an output runs to megabytes. Up to 600 bytes are shown
// whole; beyond that the first and last 300 are shown with the full size between them.
std::string shortened(const std::string& text) {
  return text.size() <= 600 ? text
                            : text.substr(0, 300) + "...(" + std::to_string(text.size()) +
                                  " bytes)..." + text.substr(text.size() - 300);
}

// Gives each test its own home folder, a scripted server on the loopback address and a port file
// that names it. The bridge runs as a separate program and finds the server only through that
// file, so a test scripts replies, calls run_bridge and then looks at the output and the recorded
// requests.
class ToolCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = folder_.text();
    ASSERT_FALSE(home_.empty());
    // The folder must exist before the port file is written, because opening an output stream does
    // not create folders. The port file comes last in the set-up, as it needs the port of the
    // running server.
    fs::create_directories(tessor::test::utf8_path(data_folder()));
    auto server = ScriptedServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(server).value();
    write_port_file(std::to_string(server_->port()) + "\n");
  }
  // Some tests have already dropped the server themselves; reset on an empty pointer does nothing,
  // so both cases end here alike.
  void TearDown() override { server_.reset(); }

  // HOME/.local/share/tessor as the bridge builds it (backslashes on Windows).
  std::string data_folder() const {
    std::string path = home_;
    for (const char* name : {".local", "share", "tessor"}) tessor::platform::join_path(path, name);
    return path;
  }
  std::string port_file() const {
    std::string path = data_folder();
    tessor::platform::join_path(path, "mcp-port");
    return path;
  }
  void write_port_file(const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the bridge started afterwards
    // reads the finished file.
    std::ofstream(tessor::test::utf8_path(port_file()), std::ios::binary) << content;
  }

  // Runs the bridge over `input` with HOME pointing at the test's folder.
  tessor::test::ProcessOutcome run_bridge(std::string input,
                                          std::map<std::string, std::string> environment = {}) {
    ProcessOptions options;
    options.program = TESSOR_BRIDGE_PATH;
    options.environment = std::move(environment);
    // Set after the caller's map has been moved in, so it replaces any HOME given there and the
    // bridge looks in this test's folder.
    options.environment["HOME"] = home_;
    options.stdin_bytes = std::move(input);
    auto outcome = tessor::test::run_process(std::move(options), process_timeout);
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
    // If the program could not be run, the failure is already recorded and an empty outcome is
    // returned. The caller's checks then run on empty texts and do not touch a value that is not
    // there.
    return outcome.ok() ? std::move(outcome).value() : tessor::test::ProcessOutcome{};
  }

  tessor::test::TemporaryFolder folder_{"tessor-tool-calls"};
  std::string home_;
  std::unique_ptr<ScriptedServer> server_;
};

TEST_F(ToolCalls, SendsTheArgumentsAsTheLocalApplicationExpects) {
  server_->set_default_reply(ScriptedReply::json(R"({"ok":true,"data":"done"})"));
  // The six calls differ in their arguments: an object, an object for a tool that sends none of it
  // on, none at all, null, a tool name with a wrong capital, and an array. They go in on one input
  // and may be answered in any order, hence the sorted comparison.
  auto outcome = run_bridge(
      tool_call("terminal_read", R"({"session_id":"s1","lines":5,"note":"caf\u00e9"})", 1) +
      tool_call("list_sessions", R"({"filter":"x"})", 2) + tool_call("ping", "", 3) +
      tool_call("sftp_write", "null", 4) + tool_call("Ping", "{}", 5) +
      tool_call("rdp_type", R"(["a",1])", 6));
  EXPECT_TRUE(outcome.status.exited_with(0));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(sorted_lines(outcome.out),
            sorted_lines(text_result("done", 1) + text_result("done", 2) + text_result("done", 3) +
                         text_result("done", 4) +
                         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,)"
                         R"("message":"Unknown tool: Ping"}})"
                         "\n" +
                         text_result("done", 6)));

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 5u);  // the unknown tool reached nobody
  const std::string port = std::to_string(server_->port());
  struct Row {
    std::string path;
    std::string body;
  };
  const Row rows[] = {
      {"/mcp/terminal/read", "{\"lines\":5,\"note\":\"caf\xC3\xA9\",\"session_id\":\"s1\"}"},
      {"/mcp/sessions", "{}"},
      {"/mcp/tool/ping", "{}"},
      {"/mcp/sftp/write", "null"},
      {"/mcp/rdp/type", R"(["a",1])"},
  };
  // The calls reach the application side by side, in any order.
  std::sort(requests.begin(), requests.end(),
            [](const tessor::sim::RecordedRequest& a, const tessor::sim::RecordedRequest& b) {
              return a.target < b.target;
            });
  // Requests and rows are both sorted by path so that equal positions belong together. This works
  // because no two rows share a path.
  std::vector<Row> by_path(std::begin(rows), std::end(rows));
  std::sort(by_path.begin(), by_path.end(),
            [](const Row& a, const Row& b) { return a.path < b.path; });
  for (std::size_t i = 0; i < by_path.size(); ++i) {
    const auto& request = requests[i];
    const auto& row = by_path[i];
    EXPECT_EQ(request.method + " " + request.target + " " + request.version,
              "POST " + row.path + " HTTP/1.1")
        << "row " << i;
    EXPECT_EQ(request.body, row.body) << "row " << i;
    std::map<std::string, std::string> headers;
    for (const auto& header : request.headers) {
      EXPECT_EQ(header.name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos)
          << "row " << i << ": header name not lower case: " << header.name;
      // emplace refuses a name that is already in the map, so its result shows a header that was
      // sent twice, which the map alone would hide.
      EXPECT_TRUE(headers.emplace(header.name, header.value).second)
          << "row " << i << ": header sent twice: " << header.name;
    }
    EXPECT_EQ(headers["host"], "127.0.0.1:" + port) << "row " << i;
    EXPECT_EQ(headers["content-type"], "application/json") << "row " << i;
    // The length counts bytes, not characters, so the accented letter in the first body counts as
    // two.
    EXPECT_EQ(headers["content-length"], std::to_string(row.body.size())) << "row " << i;
    EXPECT_EQ(headers["accept"], "*/*") << "row " << i;
    EXPECT_EQ(headers["accept-encoding"], "gzip") << "row " << i;
    // Only the slash of the usual name/version form is checked, so a new version number does not
    // break the test.
    EXPECT_NE(headers["user-agent"].find('/'), std::string::npos) << "row " << i;
    // The lookups above insert an empty entry for a header that was not sent, so a missing one is
    // caught by its value check. This count catches a header beyond the six.
    EXPECT_EQ(headers.size(), 6u) << "row " << i << ": only the six headers are sent";
    // The raw bytes are exactly head and body: nothing chunked, nothing after the body.
    EXPECT_EQ(request.raw.substr(request.raw.size() - row.body.size()), row.body) << "row " << i;
  }
}

TEST_F(ToolCalls, ShapesEveryKindOfReply) {
  struct Row {
    const char* name;
    const char* tool;
    ScriptedReply reply;
    std::string expected;
    bool prefix_only = false;  // the rest carries operating-system or parser wording
  };
  auto gzipped = ScriptedReply::json(R"({"ok":true,"data":"zipped"})");
  gzipped.gzip = true;
  auto chunked = ScriptedReply::json(R"({"ok":true,"data":"in pieces"})");
  chunked.framing = Framing::chunked;
  // Three bytes per chunk cut through names and values of the JSON, so the reply can be parsed
  // only after the pieces have been joined.
  chunked.chunk_size = 3;
  // Puts gzip, small chunks, a delay and dripping into one reply, to show that the decoding steps
  // also work on top of one another.
  auto everything = ScriptedReply::json(R"({"ok":true,"data":{"list":[1,2]}})");
  everything.gzip = true;
  everything.framing = Framing::chunked;
  everything.chunk_size = 5;
  everything.drip = true;
  everything.delay = 50ms;
  auto until_close = ScriptedReply::json(R"({"ok":true,"data":"to the end"})");
  until_close.framing = Framing::until_close;
  // The byte E9 is é in Latin-1 but not valid UTF-8 here. With a text/ content type the bridge
  // puts U+FFFD, the bytes EF BF BD, in its place; the same body sent as JSON is refused further
  // down.
  auto latin1_text = ScriptedReply::with_status(200, "{\"ok\":true,\"data\":\"caf\xE9\"}");
  latin1_text.headers.push_back({"Content-Type", "text/plain"});
  // Announces gzip through a header but leaves the gzip switch off, so the plain text goes out
  // unpacked and decoding has to fail.
  auto corrupt_gzip = ScriptedReply::json("this is not gzip");
  corrupt_gzip.headers.push_back({"Content-Encoding", "gzip"});
  ScriptedReply closed;
  closed.close_without_reply = true;
  ScriptedReply reset;
  reset.reset_connection = true;

  // Several rows pin less obvious choices: an error beside ok true is ignored, missing data
  // becomes the text null, and "true" as a string does not count as ok. With status 500 the
  // envelope is not used at all. The parser's columns count from 1: {"ok":true} fills 11, a blank
  // is the 12th, so the stray x is at column 13.
  const Row rows[] = {
      {"text", "terminal_read", ScriptedReply::json(R"({"ok":true,"data":"line 1\nline 2"})"),
       text_result(R"(line 1\nline 2)")},
      {"object as pretty text", "docker_ps",
       ScriptedReply::json(R"({"ok":true,"data":{"b":true,"a":"x"}})"),
       text_result(R"({\n  \"a\": \"x\",\n  \"b\": true\n})")},
      {"no data", "git_pull", ScriptedReply::json(R"({"ok":true})"), text_result("null")},
      {"number", "ping", ScriptedReply::json(R"({"ok":true,"data":5,"error":"ignored"})"),
       text_result("5")},
      {"image", "terminal_screenshot", ScriptedReply::json(R"({"ok":true,"data":"iVBORw0KGgo="})"),
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"data":"iVBORw0KGgo=",)"
       R"("mimeType":"image/png","type":"image"}]}})"
       "\n"},
      {"ok false", "sftp_read", ScriptedReply::json(R"({"ok":false,"error":"No such file"})"),
       error_result("No such file")},
      {"ok false without error", "sftp_read", ScriptedReply::json(R"({"ok":"true","data":1})"),
       error_result("Unknown error")},
      {"status 500 with an envelope", "git_status",
       ScriptedReply::with_status(500, R"({"ok":true,"data":"lost"})"),
       error_result("HTTP request to Tessor failed: http status: 500")},
      {"status 404", "git_log", ScriptedReply::with_status(404),
       error_result("HTTP request to Tessor failed: http status: 404")},
      {"204 without body", "whois", ScriptedReply::with_status(204),
       error_result(
           "Failed to parse Tessor response: EOF while parsing a value at line 1 column 0")},
      {"not JSON", "whois", ScriptedReply::with_status(200, "<html>"),
       error_result("Failed to parse Tessor response: expected value at line 1 column 1")},
      {"trailing text", "whois", ScriptedReply::json(R"({"ok":true} x)"),
       error_result("Failed to parse Tessor response: trailing characters at line 1 column 13")},
      {"gzip", "dns_lookup", gzipped, text_result("zipped")},
      {"chunked", "dns_lookup", chunked, text_result("in pieces")},
      {"gzip, chunked, delayed and dripped", "process_list", everything,
       text_result(R"({\n  \"list\": [\n    1,\n    2\n  ]\n})")},
      {"ended by close", "traceroute", until_close, text_result("to the end")},
      {"invalid UTF-8 in a text/ body", "traceroute", latin1_text, text_result("caf\xEF\xBF\xBD")},
      {"invalid UTF-8 in a JSON body", "traceroute",
       ScriptedReply::json("{\"ok\":true,\"data\":\"caf\xE9\"}"),
       error_result("Failed to read Tessor response: io: stream did not contain valid UTF-8")},
      {"corrupt gzip", "bandwidth_test", corrupt_gzip,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"Failed to read "
       "Tessor response: gzip decompression failed: ",
       true},
      {"malformed status line", "wake_on_lan", ScriptedReply::raw_bytes("HTTP/1.1 2OO OK\r\n\r\n"),
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"HTTP request to "
       "Tessor failed: protocol: ",
       true},
      {"closed without reply", "wake_on_lan", closed,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"HTTP request to "
       "Tessor failed: io: ",
       true},
      {"reset", "wake_on_lan", reset,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"HTTP request to "
       "Tessor failed: io: ",
       true},
  };
  for (const auto& row : rows) {
    // The server is shared by the rows while the bridge is started anew for each. Replacing the
    // default reply is enough to change the script, as no row sets a reply for a single path.
    server_->set_default_reply(row.reply);
    auto outcome = run_bridge(tool_call(row.tool, R"({"session_id":"s"})"));
    EXPECT_TRUE(outcome.status.exited_with(0)) << "row: " << row.name;
    if (row.prefix_only) {
      EXPECT_EQ(outcome.out.rfind(row.expected, 0), 0u)
          << "row: " << row.name << "\ngot: " << outcome.out;
      // Where just the start is compared, this makes sure that the rest is still a single line:
      // the first line feed must also be the last byte.
      EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1) << "row: " << row.name;
    } else {
      EXPECT_EQ(outcome.out, row.expected) << "row: " << row.name;
    }
    EXPECT_EQ(outcome.err, "") << "row: " << row.name;
  }
}

TEST_F(ToolCalls, HoldsBodiesUpToTheLimitAndRefusesLarger) {
  // Envelopes of exactly limit - 1 and exactly limit bytes as received, most of them white space
  // after the data, so that the answers stay short.
  const std::string data(1000, 'a');
  auto envelope_of_size = [&](std::size_t size) {
    const std::string start = R"({"ok":true,"data":")" + data + "\"";
    // The 1 leaves room for the closing brace, so the result has exactly the size asked for. The
    // padding lies outside the data string, where JSON allows white space, and so does not reach
    // the answer.
    return start + std::string(size - start.size() - 1, ' ') + "}";
  };
  // The limit itself is already too much: a body of 10,485,759 bytes is accepted and one of
  // 10,485,760 is refused.
  server_->set_reply("/mcp/sftp/read", ScriptedReply::json(envelope_of_size(body_limit - 1)));
  server_->set_reply("/mcp/sftp/list", ScriptedReply::json(envelope_of_size(body_limit)));
  // Gzip counts the bytes as received: a small encoded body may grow past the limit.
  auto gzipped = ScriptedReply::json(envelope_of_size(body_limit + 1000));
  gzipped.gzip = true;
  server_->set_reply("/mcp/git/log", gzipped);

  auto outcome = run_bridge(tool_call("sftp_read", "{}", 1) + tool_call("sftp_list", "{}", 2) +
                            tool_call("git_log", "{}", 3));
  EXPECT_EQ(sorted_lines(outcome.out),
            sorted_lines(text_result(data, 1) +
                         error_result("Failed to read Tessor response: the response body is "
                                      "larger than request limit: 10485760",
                                      2) +
                         text_result(data, 3)));
}

// A host takes an answer line of at most 10,485,760 bytes, its line feed included. A reply whose
// line is exactly that long is passed on; one a byte longer is answered with the line's size.
TEST_F(ToolCalls, PassesAnswerLinesUpToTheHostsLimit) {
  constexpr std::size_t line_limit = 10'485'760;
  // text_result("", 1) is the frame around the text, 74 bytes with its line feed, which leaves
  // 10,485,686 for the text. The calls with id 1 and 3 can share this figure because both ids have
  // one digit.
  const std::size_t largest_text = line_limit - text_result("", 1).size();
  auto string_reply = [](std::size_t size) {
    return ScriptedReply::json(R"({"ok":true,"data":")" + std::string(size, 'a') + "\"}");
  };
  // The envelope around the text is 21 bytes, shorter than the 74 of the answer line. Both bodies,
  // 10,485,707 and 10,485,708 bytes, therefore stay under the body limit, and the refusal can come
  // only from the length of the line.
  server_->set_reply("/mcp/sftp/read", string_reply(largest_text));
  server_->set_reply("/mcp/git/log", string_reply(largest_text + 1));

  auto outcome = run_bridge(tool_call("sftp_read", "{}", 1) + tool_call("git_log", "{}", 2) +
                            tool_call("sftp_read", "{}", 3));
  EXPECT_TRUE(outcome.status.exited_with(0));
  const std::string largest = text_result(std::string(largest_text, 'a'), 1);
  // Checks the test's own arithmetic first; if the frame changed, the rows would no longer sit on
  // the limit.
  ASSERT_EQ(largest.size(), line_limit);
  const std::string expected =
      largest +
      error_result("Tessor response is too large to pass on: 10485761 bytes > 10485760", 2) +
      text_result(std::string(largest_text, 'a'), 3);
  // Compares with EXPECT_TRUE because EXPECT_EQ would print both texts, some twenty megabytes
  // each, on a failure. The message gives the size and a shortened output instead.
  EXPECT_TRUE(sorted_lines(outcome.out) == sorted_lines(expected))
      << "got " << outcome.out.size() << " bytes: " << shortened(outcome.out);
  EXPECT_EQ(outcome.err, "");
}

TEST_F(ToolCalls, FollowsRedirectChainsUpToTen) {
  // /mcp/tool/ping -> /hop/1 -> ... -> /hop/N, which answers. Statuses cycle through every
  // redirect kind; one location is absolute.
  const int kinds[] = {307, 308, 301, 302, 303};
  // Scripts the given number of redirects and a final answer. Calling it again with a larger
  // number replaces the old end: /hop/10 answers after the first call and redirects to /hop/11
  // after the second.
  auto script_chain = [&](int redirects) {
    for (int hop = 0; hop < redirects; ++hop) {
      std::string from = hop == 0 ? "/mcp/tool/ping" : "/hop/" + std::to_string(hop);
      std::string to = "/hop/" + std::to_string(hop + 1);
      if (hop == 3) to = server_->base_url() + to;
      server_->set_reply(from, ScriptedReply::redirect(to, kinds[hop % 5]));
    }
    server_->set_reply("/hop/" + std::to_string(redirects),
                       ScriptedReply::json(R"({"ok":true,"data":"arrived"})"));
  };

  script_chain(10);
  auto ten = run_bridge(tool_call("ping", R"({"target":"h"})"));
  EXPECT_EQ(ten.out, text_result("arrived"));
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 11u);
  // 307 and 308 repeat the POST with its body; 301, 302 and 303 continue as a GET without it.
  std::string method = "POST";
  // Follows the method from request to request. The first two redirects are 307 and 308, so
  // requests 0 to 2 are POSTs; the third is 301, so request 3 and those after it are GETs. A later
  // 307 does not bring the POST back.
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(requests[i].method, method) << "request " << i;
    EXPECT_EQ(requests[i].body, method == "POST" ? R"({"target":"h"})" : "") << "request " << i;
    if (i < 10 && (kinds[i % 5] == 301 || kinds[i % 5] == 302 || kinds[i % 5] == 303)) {
      method = "GET";
    }
  }

  // The requests of the first chain must go, or the count at the end would include them.
  server_->clear_requests();
  script_chain(11);
  auto eleven = run_bridge(tool_call("ping", R"({"target":"h"})"));
  EXPECT_EQ(eleven.out, error_result("HTTP request to Tessor failed: too many redirects"));
  EXPECT_EQ(server_->request_count(), 11u);  // the eleventh location is not visited
}

TEST_F(ToolCalls, GoesThroughTheProxyTheEnvironmentNames) {
  using Kind = tessor::test::TestProxy::Kind;
  server_->set_default_reply(ScriptedReply::json(R"({"ok":true,"data":"via"})"));
  const std::string target = "127.0.0.1:" + std::to_string(server_->port());
  struct Row {
    const char* name;
    Kind kind;
    const char* variable;
    const char* scheme;
    std::map<std::string, std::string> extra;
    bool through_proxy;
    const char* protocol;
  };
  // In the ALL_PROXY row HTTP_PROXY names another address, so the call succeeds through the SOCKS
  // proxy only if ALL_PROXY is preferred. In the NO_PROXY row a working proxy is named but the
  // target is listed as an exception, and the call must go direct.
  const Row rows[] = {
      {"http proxy", Kind::http, "HTTP_PROXY", "http://", {}, true, "http"},
      {"lower-case http proxy", Kind::http, "http_proxy", "http://", {}, true, "http"},
      {"SOCKS5", Kind::socks, "ALL_PROXY", "socks5://", {}, true, "socks5"},
      {"SOCKS5 with remote names", Kind::socks, "all_proxy", "socks5h://", {}, true, "socks5"},
      {"ALL_PROXY before HTTP_PROXY",
       Kind::socks,
       "ALL_PROXY",
       "socks5://",
       {{"HTTP_PROXY", "http://127.0.0.1:1"}},
       true,
       "socks5"},
      {"NO_PROXY",
       Kind::http,
       "HTTP_PROXY",
       "http://",
       {{"NO_PROXY", "localhost,127.0.0.1"}},
       false,
       ""},
  };
  for (const auto& row : rows) {
    // A new proxy for each row means that its recorded requests belong to this row alone.
    auto proxy = tessor::test::TestProxy::start(row.kind);
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    auto environment = row.extra;
    environment[row.variable] = row.scheme + proxy.value()->address();
    server_->clear_requests();
    auto outcome = run_bridge(tool_call("ping", "{}"), environment);
    EXPECT_EQ(outcome.out, text_result("via")) << "row: " << row.name;
    // The application sees one request with or without a proxy, so this shows that the call
    // arrived once. Which way it took can be told only from the proxy's own record.
    EXPECT_EQ(server_->request_count(), 1u) << "row: " << row.name;
    auto proxied = proxy.value()->requests();
    if (!row.through_proxy) {
      EXPECT_TRUE(proxied.empty()) << "row: " << row.name;
      continue;
    }
    ASSERT_EQ(proxied.size(), 1u) << "row: " << row.name;
    EXPECT_EQ(proxied[0].protocol, row.protocol) << "row: " << row.name;
    EXPECT_EQ(proxied[0].target, target) << "row: " << row.name;
  }

  // A proxy that is not there: the call fails, the application is never reached.
  auto gone = tessor::test::TestProxy::start(Kind::http);
  ASSERT_TRUE(gone.ok());
  // The address is copied before reset destroys the proxy. It was in use a moment ago and now has
  // no listener, so a connection to it should fail. The bridge must report that and not fall back
  // to a direct call.
  std::string gone_address = gone.value()->address();
  gone.value().reset();
  server_->clear_requests();
  auto outcome = run_bridge(tool_call("ping", "{}"), {{"HTTP_PROXY", "http://" + gone_address}});
  EXPECT_EQ(outcome.out.rfind(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,)"
                              R"("message":"HTTP request to Tessor failed: )",
                              0),
            0u)
      << outcome.out;
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(ToolCalls, ReportsAnApplicationThatIsNotListening) {
  server_.reset();  // the port file now names a port nobody listens on
  auto outcome = run_bridge(tool_call("ping", "{}") + tool_call("ping", "{}", 2));
  EXPECT_TRUE(outcome.status.exited_with(0));
  const std::vector<std::string> lines = sorted_lines(outcome.out);
  ASSERT_EQ(lines.size(), 2u) << outcome.out;
  for (int id = 1; id <= 2; ++id) {
    // Sorting puts id 1 before id 2, because the lines are equal up to the id, so position id - 1
    // is the line for that id. The line feed is cut off to let the ending be compared.
    const std::string line = lines[static_cast<std::size_t>(id - 1)].substr(
        0, lines[static_cast<std::size_t>(id - 1)].size() - 1);
    std::string start = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                        R"(,"error":{"code":-32000,"message":"HTTP request to Tessor failed: io: )";
    EXPECT_EQ(line.rfind(start, 0), 0u) << line;
    // ECONNREFUSED, or WSAECONNREFUSED (10061) on Windows; the system's text is not pinned.
    const std::string refused =
        " (os error " + std::to_string(tessor::platform::connection_refused_error()) + ")\"}}";
    // The line must be longer than its start and end together. That rules out an overlap of the
    // two and shows that the system's own text stands between them.
    ASSERT_GT(line.size(), start.size() + refused.size()) << line;
    EXPECT_EQ(line.substr(line.size() - refused.size()), refused) << line;
  }
}

TEST_F(ToolCalls, WorksWithTheStandInApplicationAndFailsToStartWithoutIt) {
  server_.reset();
  fs::remove(tessor::test::utf8_path(port_file()));
  ProcessOptions sim_options;
  sim_options.program = TESSOR_SIM_PATH;
  sim_options.arguments = {"--quiet"};
  sim_options.environment["HOME"] = home_;
  sim_options.stoppable = true;
  auto sim = tessor::test::ChildProcess::start(sim_options);
  ASSERT_TRUE(sim.ok()) << sim.error();
  ASSERT_TRUE(sim.value()->wait_for_stdout_lines(2, 30s)) << sim.value()->stderr_text();

  auto outcome = run_bridge(tool_call("subnet_calc", R"({"cidr":"192.168.1.0/24"})", 1) +
                            tool_call("generate_ssh_key", R"({"key_type":"ed25519"})", 2));
  EXPECT_TRUE(outcome.status.exited_with(0));
  EXPECT_EQ(
      sorted_lines(outcome.out),
      sorted_lines(
          text_result(R"({\n  \"address\": \"192.168.1.0\",\n  \"broadcast\": \"192.168.1.255\",)"
                      R"(\n  \"cidr\": \"192.168.1.0/24\",\n  \"first_host\": \"192.168.1.1\",)"
                      R"(\n  \"host_count\": 254,\n  \"last_host\": \"192.168.1.254\",)"
                      R"(\n  \"netmask\": \"255.255.255.0\",\n  \"network\": \"192.168.1.0\",)"
                      R"(\n  \"prefix_length\": 24,\n  \"total_addresses\": 256,)"
                      R"(\n  \"wildcard\": \"0.0.0.255\"\n})",
                      1) +
          error_result("tessor-sim is a stand-in for the Tessor application and does not "
                       "generate SSH keys; generate_ssh_key needs the real application",
                       2)));

  // Once the stand-in has stopped its port file is gone, and the bridge cannot start.
  if (auto why = tessor::test::why_children_cannot_be_asked_to_stop()) GTEST_SKIP() << *why;
  sim.value()->send_signal(SIGTERM);
  auto status = sim.value()->wait(30s);
  ASSERT_TRUE(status && status->exited_with(0));
  auto refused = run_bridge(tool_call("subnet_calc", R"({"cidr":"10.0.0.0/8"})"));
  EXPECT_TRUE(refused.status.exited_with(1));
  // The bridge ends with status 1 before it answers anything: the call on its input gets no
  // response line, and the reason goes to stderr.
  EXPECT_EQ(refused.out, "");
  const std::string prefix =
      "tessor-mcp-bridge: Cannot read MCP port file at " + port_file() + ": ";
  // Error 2 means a missing file both on POSIX systems and on Windows, so one ending serves both.
  // The three escaped bytes are the UTF-8 form of a long dash. The system's wording between prefix
  // and suffix is left open but must not be empty.
  const std::string suffix = " (os error 2) \xE2\x80\x94 is Tessor running?\n";
  EXPECT_EQ(refused.err.rfind(prefix, 0), 0u) << refused.err;
  ASSERT_GT(refused.err.size(), prefix.size() + suffix.size()) << refused.err;
  EXPECT_EQ(refused.err.substr(refused.err.size() - suffix.size()), suffix) << refused.err;
}

}  // namespace
