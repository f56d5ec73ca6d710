// Tool calls: which name reaches which endpoint with which body, and how the application's reply
// (or failure) becomes the MCP result or error. The exchange is replaced by a recording fake.
#include "tools/tool_calls.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/rpc.h"
#include "json/writer.h"
#include "tools/application.h"
#include "tools/tool_backend.h"

namespace tessor::tools {
namespace {

json::Document parse(std::string_view text) {
  auto document = json::parse_value(text);
  EXPECT_TRUE(document.ok()) << "test input does not parse: " << text;
  return document.ok() ? std::move(document).value() : json::Document();
}

// A reply whose data is the given text.
json::Document text_data(std::string_view text) {
  json::Document data;
  data.set_root(data.string(text));
  return data;
}

// {"name": tool} as the params of a call.
json::Document params_naming(std::string_view tool) {
  json::Document params;
  params.set_root(params.object({{"name", params.string(tool)}}));
  return params;
}

// Stands in for the local application: records every post and answers each with a copy of a
// set reply.
class FakeApplication {
 public:
  struct Post {
    std::string path;
    std::string body;  // compact text of what was posted
  };

  explicit FakeApplication(Result<json::Document> reply = text_data("ok"))
      : reply_(std::move(reply)) {}

  ToolBackend backend() {
    return [this](std::string_view path, const json::Value& body) -> Result<json::Document> {
      posts_.push_back({std::string(path), json::to_compact_text(body)});
      if (!reply_.ok()) return reply_.failure();
      return reply_.value().copy();
    };
  }
  const std::vector<Post>& posts() const { return posts_; }

 private:
  Result<json::Document> reply_;
  std::vector<Post> posts_;
};

TEST(CallTool, UnknownNamesFailWithoutContactingTheApplication) {
  struct Row {
    std::string_view params;  // empty: the request had no params (null)
    std::string expected;
  };
  const Row rows[] = {
      {"", "Unknown tool: "},
      {"null", "Unknown tool: "},
      {R"(["ping"])", "Unknown tool: "},
      {R"("ping")", "Unknown tool: "},
      {"{}", "Unknown tool: "},
      {R"({"arguments":{"name":"ping"}})", "Unknown tool: "},
      {R"({"name":5})", "Unknown tool: "},
      {R"({"name":null})", "Unknown tool: "},
      {R"({"name":["ping"]})", "Unknown tool: "},
      {R"({"name":""})", "Unknown tool: "},
      {R"({"name":"Ping"})", "Unknown tool: Ping"},
      {R"({"name":"ping "})", "Unknown tool: ping "},
      {R"({"name":" ping"})", "Unknown tool:  ping"},
      {R"({"name":"terminal/read","arguments":{"session_id":"s"}})", "Unknown tool: terminal/read"},
      {R"({"name":"ping\u0000"})", std::string("Unknown tool: ping\0", 19)},
      {R"({"name":"caf\u00e9 \"x\""})", "Unknown tool: caf\xc3\xa9 \"x\""},
  };
  for (const Row& row : rows) {
    FakeApplication application;
    json::Document params = row.params.empty() ? json::Document() : parse(row.params);
    Result<json::Document> outcome = call_tool(params.root(), application.backend());
    ASSERT_FALSE(outcome.ok()) << "params " << row.params;
    EXPECT_EQ(outcome.error(), row.expected) << "params " << row.params;
    EXPECT_TRUE(application.posts().empty()) << "params " << row.params;
  }
}

TEST(CallTool, RoutesEveryToolToItsEndpoint) {
  struct Row {
    std::string_view tool;
    std::string_view path;
  };
  const Row rows[] = {
      {"terminal_type", "/mcp/terminal/type"},
      {"terminal_read", "/mcp/terminal/read"},
      {"terminal_execute", "/mcp/terminal/execute"},
      {"terminal_screenshot", "/mcp/screenshot"},
      {"sftp_list", "/mcp/sftp/list"},
      {"sftp_read", "/mcp/sftp/read"},
      {"sftp_write", "/mcp/sftp/write"},
      {"network_scan", "/mcp/tool/scan-network"},
      {"port_scan", "/mcp/tool/scan-ports"},
      {"ping", "/mcp/tool/ping"},
      {"traceroute", "/mcp/tool/traceroute"},
      {"dns_lookup", "/mcp/tool/dns"},
      {"whois", "/mcp/tool/whois"},
      {"wake_on_lan", "/mcp/tool/wol"},
      {"bandwidth_test", "/mcp/tool/bandwidth"},
      {"subnet_calc", "/mcp/tool/subnet"},
      {"generate_ssh_key", "/mcp/tool/keygen"},
      {"generate_password", "/mcp/tool/passgen"},
      {"docker_ps", "/mcp/docker/ps"},
      {"docker_action", "/mcp/docker/action"},
      {"docker_exec", "/mcp/docker/exec"},
      {"service_status", "/mcp/service/status"},
      {"process_list", "/mcp/process/list"},
      {"git_status", "/mcp/git/status"},
      {"git_pull", "/mcp/git/pull"},
      {"git_log", "/mcp/git/log"},
      {"rdp_click", "/mcp/rdp/click"},
      {"rdp_type", "/mcp/rdp/type"},
      {"rdp_clipboard", "/mcp/rdp/clipboard"},
      {"ssh_connect", "/mcp/ssh/connect"},
      {"list_sessions", "/mcp/sessions"},
  };
  for (const Row& row : rows) {
    FakeApplication application(text_data("done"));
    json::Document params = parse(R"({"session_id":"s1"})");
    params.set_root(
        params.object({{"name", params.string(row.tool)}, {"arguments", params.root()}}));
    Result<json::Document> outcome = call_tool(params.root(), application.backend());
    ASSERT_TRUE(outcome.ok()) << row.tool << ": " << outcome.error();
    ASSERT_EQ(application.posts().size(), 1u) << row.tool;
    EXPECT_EQ(application.posts()[0].path, row.path) << row.tool;

    const bool lists_sessions = row.tool == "list_sessions";
    EXPECT_EQ(application.posts()[0].body, lists_sessions ? "{}" : R"({"session_id":"s1"})")
        << row.tool;
    const bool screenshot = row.tool == "terminal_screenshot";
    EXPECT_EQ(json::to_compact_text(outcome.value().root()),
              screenshot ? R"({"content":[{"data":"done","mimeType":"image/png","type":"image"}]})"
                         : R"({"content":[{"text":"done","type":"text"}]})")
        << row.tool;
  }
}

TEST(CallTool, SendsTheArgumentsAsReceived) {
  struct Row {
    std::string_view params;
    std::string_view body;
  };
  const Row rows[] = {
      {R"({"name":"ping"})", "{}"},
      {R"({"name":"ping","arguments":{}})", "{}"},
      {R"({"name":"ping","arguments":null})", "null"},
      {R"({"name":"ping","arguments":[1,"a",{"z":0,"y":1}]})", R"([1,"a",{"y":1,"z":0}])"},
      {R"({"name":"ping","arguments":"host"})", R"("host")"},
      {R"({"name":"ping","arguments":7})", "7"},
      {R"({"name":"ping","arguments":{"target":"h","session_id":"s"}})",
       R"({"session_id":"s","target":"h"})"},
      {R"({"extra":true,"arguments":{"n":-2.5e-7,"list":[]},"name":"ping"})",
       R"({"list":[],"n":-2.5e-7})"},
      {R"({"name":"sftp_write","arguments":{"content":"a\tb\n\"c\"\u00e9","session_id":"s","path":"/x"}})",
       R"({"content":"a\tb\n\"c\")"
       "\xc3\xa9"
       R"(","path":"/x","session_id":"s"})"},
      {R"({"name":"list_sessions"})", "{}"},
      {R"({"name":"list_sessions","arguments":{"filter":"x"}})", "{}"},
      {R"({"name":"list_sessions","arguments":null})", "{}"},
      {R"({"name":"list_sessions","arguments":[1]})", "{}"},
  };
  for (const Row& row : rows) {
    FakeApplication application;
    Result<json::Document> outcome = call_tool(parse(row.params).root(), application.backend());
    ASSERT_TRUE(outcome.ok()) << row.params << ": " << outcome.error();
    ASSERT_EQ(application.posts().size(), 1u) << row.params;
    EXPECT_EQ(application.posts()[0].body, row.body) << row.params;
  }
}

TEST(CallTool, ShapesTheReplyIntoATextResult) {
  struct Row {
    std::string_view data;  // empty: the reply carried no data (null)
    std::string_view result;
  };
  const Row rows[] = {
      {R"("done")", R"({"content":[{"text":"done","type":"text"}]})"},
      {R"("")", R"({"content":[{"text":"","type":"text"}]})"},
      {R"("line 1\nline \"2\"")", R"({"content":[{"text":"line 1\nline \"2\"","type":"text"}]})"},
      {"", R"({"content":[{"text":"null","type":"text"}]})"},
      {"null", R"({"content":[{"text":"null","type":"text"}]})"},
      {"true", R"({"content":[{"text":"true","type":"text"}]})"},
      {"5", R"({"content":[{"text":"5","type":"text"}]})"},
      {"-1.5", R"({"content":[{"text":"-1.5","type":"text"}]})"},
      {"[]", R"({"content":[{"text":"[]","type":"text"}]})"},
      {"{}", R"({"content":[{"text":"{}","type":"text"}]})"},
      {R"(["a"])", R"({"content":[{"text":"[\n  \"a\"\n]","type":"text"}]})"},
      {R"({"b":true,"a":"x"})",
       R"({"content":[{"text":"{\n  \"a\": \"x\",\n  \"b\": true\n}","type":"text"}]})"},
      {R"({"sessions":[{"id":"s1","port":22}]})",
       R"({"content":[{"text":"{\n  \"sessions\": [\n    {\n      \"id\": \"s1\",\n)"
       R"(      \"port\": 22\n    }\n  ]\n}","type":"text"}]})"},
      {R"(["q\" \\ \u0001\t",{"k\n":-0.5e-7}])",
       R"({"content":[{"text":"[\n  \"q\\\" \\\\ \\u0001\\t\",\n  {\n    \"k\\n\": -5e-8\n  }\n]",)"
       R"("type":"text"}]})"},
  };
  for (const Row& row : rows) {
    FakeApplication application(row.data.empty() ? json::Document() : parse(row.data));
    Result<json::Document> outcome =
        call_tool(params_naming("terminal_read").root(), application.backend());
    ASSERT_TRUE(outcome.ok()) << "data " << row.data << ": " << outcome.error();
    EXPECT_EQ(json::to_compact_text(outcome.value().root()), row.result) << "data " << row.data;
    // The response writes the text result straight into its line: the same bytes.
    std::optional<json::ResponseRecord> response =
        tools_call_response(json::Value::viewing_string("id"),
                            params_naming("terminal_read").root(), application.backend());
    EXPECT_EQ(json::to_compact_text(response.value()),
              R"({"jsonrpc":"2.0","id":"id","result":)" + std::string(row.result) + "}")
        << "data " << row.data;
  }
}

// The response line as the message loop writes it: the record, then a line feed.
// The line written for a response; every call here is answered.
std::string line_of(const std::optional<json::ResponseRecord>& response) {
  EXPECT_TRUE(response.has_value());
  return response ? json::to_compact_text(*response) + "\n" : std::string();
}

std::string too_large_line(std::string_view id, std::size_t size, std::size_t limit) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"error":{"code":-32000,"message":"Tessor response is too large to pass on: )" +
         std::to_string(size) + " bytes > " + std::to_string(limit) + "\"}}\n";
}

// A reply whose result grows by one byte with each step of `pad`, for every shape a result
// takes. Most are below the cheap bound on their size (a byte of a string that was not read, or
// was read with escapes, counts as six or seven there, a float of 17 digits as its longest
// layout), so the exact measure decides at the limit, and the answer takes the float texts it
// wrote; the nested zeros are all of kinds whose size the reader knows, so there the bound is
// exact and decides by itself.
struct LineShape {
  const char* name;
  std::string_view tool;
  json::Document (*data)(std::size_t pad);
};

const LineShape line_shapes[] = {
    {"a string with escapes", "terminal_read",
     [](std::size_t pad) {
       return text_data(std::string(pad, 'x') + "\x01\t\"\\ caf\xc3\xa9\n\x1f");
     }},
    {"an object, as pretty text", "process_list",
     [](std::size_t pad) {
       return parse(R"({"b":[1.5,-2.5e-7,1e300,true,null,"q\"\u0001"],"c":{"d\n":[],"e":{}},)"
                    R"("a":")" +
                    std::string(pad, 'x') + R"("})");
     }},
    {"an object of floats of 17 digits, as pretty text", "process_list",
     [](std::size_t pad) {
       return parse(R"({"f":[0.30000000000000004,-1.2345678901234567e-300,5e-324,1e-320,)"
                    R"(1234567890123456.7,2.5],"a":")" +
                    std::string(pad, 'x') + R"("})");
     }},
    {"zeros nested 126 deep, as pretty text", "docker_ps",
     [](std::size_t pad) {
       std::string text(126, '[');
       for (int i = 0; i < 100; ++i) text += "0,";
       return parse(text + '"' + std::string(pad, 'x') + '"' + std::string(126, ']'));
     }},
    {"an image", "terminal_screenshot",
     [](std::size_t pad) { return text_data("iVBOR" + std::string(pad, 'A') + "=="); }},
    {"an image of other data", "terminal_screenshot",
     [](std::size_t pad) {
       return parse(R"({"png":")" + std::string(pad, 'A') + R"(","scale":0.1,"note":"\u0002\""})");
     }},
};

// A tools/call answer is passed on while its line, the line feed included, is no longer than
// the limit; one byte more and the call is answered with the size the line would have had. The
// line holds the request's id, so a longer id leaves less room for the result.
TEST(ToolsCallResponse, RefusesALineLongerThanTheLimit) {
  constexpr std::size_t limit = 64 * 1024;
  constexpr std::size_t unlimited = SIZE_MAX;
  const std::string_view ids[] = {"7", R"("a request id of forty bytes, give or take")"};
  for (const LineShape& shape : line_shapes) {
    for (std::string_view id_text : ids) {
      SCOPED_TRACE(std::string(shape.name) + ", id " + std::string(id_text));
      json::Document id = parse(id_text);
      auto answer = [&](std::size_t pad, std::size_t line_limit) {
        FakeApplication application(shape.data(pad));
        return line_of(tools_call_response(id.root(), params_naming(shape.tool).root(),
                                           application.backend(), line_limit));
      };
      // The padding that makes a line of exactly the limit, found from a line written whole.
      const std::size_t probe = 1000;
      const std::size_t probe_size = answer(probe, unlimited).size();
      ASSERT_LT(probe_size, limit);
      const std::size_t at_limit = probe + (limit - probe_size);
      const std::string largest = answer(at_limit, unlimited);
      ASSERT_EQ(largest.size(), limit) << "the result does not grow a byte a step";
      ASSERT_EQ(largest.find("\"error\""), std::string::npos);

      EXPECT_TRUE(answer(at_limit, limit) == largest) << "the line of exactly the limit";
      EXPECT_EQ(answer(at_limit + 1, limit), too_large_line(id_text, limit + 1, limit));
      // Far past it, the size is still the line's own.
      const std::size_t far = at_limit + 3 * limit;
      EXPECT_EQ(answer(far, limit), too_large_line(id_text, answer(far, unlimited).size(), limit));
    }
  }
}

// An error answer is held to the same bound as a result: the application's own text, or a tool
// name the client sent, passes while its line is no longer than the limit, and one byte more is
// answered with the size the line would have had.
TEST(ToolsCallResponse, RefusesAnErrorLineLongerThanTheLimit) {
  constexpr std::size_t limit = 64 * 1024;
  constexpr std::size_t unlimited = SIZE_MAX;
  const struct {
    const char* name;
    // The answer when the failing part grows by `pad` escaped bytes.
    std::string (*answer)(const json::Value& id, std::size_t pad, std::size_t line_limit);
  } rows[] = {
      {"the application's error text, with escapes",
       [](const json::Value& id, std::size_t pad, std::size_t line_limit) {
         FakeApplication application(fail(std::string(pad, 'e') + "\\ \"caf\xc3\xa9\"\n\x01"));
         return line_of(tools_call_response(id, params_naming("terminal_read").root(),
                                            application.backend(), line_limit));
       }},
      {"an unknown tool's name",
       [](const json::Value& id, std::size_t pad, std::size_t line_limit) {
         FakeApplication application;
         auto answer = line_of(tools_call_response(
             id, params_naming("no_such_tool" + std::string(pad, 'n') + "\\").root(),
             application.backend(), line_limit));
         EXPECT_TRUE(application.posts().empty());
         return answer;
       }},
  };
  const std::string_view ids[] = {"7", R"("a request id of forty bytes, give or take")"};
  for (const auto& row : rows) {
    for (std::string_view id_text : ids) {
      SCOPED_TRACE(std::string(row.name) + ", id " + std::string(id_text));
      json::Document id = parse(id_text);
      const std::size_t probe = 1000;
      const std::size_t probe_size = row.answer(id.root(), probe, unlimited).size();
      ASSERT_LT(probe_size, limit);
      const std::size_t at_limit = probe + (limit - probe_size);
      const std::string largest = row.answer(id.root(), at_limit, unlimited);
      ASSERT_EQ(largest.size(), limit) << "the error does not grow a byte a step";

      EXPECT_TRUE(row.answer(id.root(), at_limit, limit) == largest) << "exactly the limit";
      EXPECT_EQ(row.answer(id.root(), at_limit + 1, limit),
                too_large_line(id_text, limit + 1, limit));
      const std::size_t far = at_limit + 3 * limit;
      EXPECT_EQ(row.answer(id.root(), far, limit),
                too_large_line(id_text, row.answer(id.root(), far, unlimited).size(), limit));
    }
  }
}

// An error echoes the request's id as it came, however long: that is the client's choice. A
// result for such an id cannot be passed on, and is refused like any other line too long.
TEST(ToolsCallResponse, LeavesAnErrorWithAHugeIdAsItIs) {
  constexpr std::size_t limit = 4096;
  const std::string id_text = '"' + std::string(2 * limit, 'i') + '"';
  json::Document id = parse(id_text);
  FakeApplication application(text_data("ok"));
  EXPECT_EQ(line_of(tools_call_response(id.root(), params_naming("nmap").root(),
                                        application.backend(), limit)),
            R"({"jsonrpc":"2.0","id":)" + id_text +
                R"(,"error":{"code":-32000,"message":"Unknown tool: nmap"}})" + "\n");
  const std::size_t line_size = line_of(tools_call_response(id.root(), params_naming("ping").root(),
                                                            application.backend(), SIZE_MAX))
                                    .size();
  EXPECT_EQ(line_of(tools_call_response(id.root(), params_naming("ping").root(),
                                        application.backend(), limit)),
            too_large_line(id_text, line_size, limit));
}

// call_tool has no response line: it refuses a result that is longer than the limit on its own,
// which no response could carry, before the pretty text is built.
TEST(CallTool, RefusesAResultTooLargeToPassOn) {
  constexpr std::size_t limit = 64 * 1024;
  for (const LineShape& shape : line_shapes) {
    SCOPED_TRACE(shape.name);
    auto result = [&](std::size_t pad, std::size_t result_limit) {
      FakeApplication application(shape.data(pad));
      return call_tool(params_naming(shape.tool).root(), application.backend(), result_limit);
    };
    const std::size_t probe = 100;
    Result<json::Document> probed = result(probe, SIZE_MAX);
    ASSERT_TRUE(probed.ok()) << probed.error();
    const std::size_t at_limit =
        probe + (limit - json::to_compact_text(probed.value().root()).size());
    Result<json::Document> largest = result(at_limit, limit);
    ASSERT_TRUE(largest.ok()) << largest.error();
    EXPECT_EQ(json::to_compact_text(largest.value().root()).size(), limit);
    Result<json::Document> refused = result(at_limit + 1, limit);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Tessor response is too large to pass on: " +
                                   std::to_string(limit + 1) + " bytes > " + std::to_string(limit));
  }
}

TEST(CallTool, ShapesTheScreenshotIntoAnImageResult) {
  struct Row {
    std::string_view data;  // empty: the reply carried no data (null)
    std::string_view result;
  };
  const Row rows[] = {
      {R"("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")",
       R"({"content":[{"data":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==","mimeType":"image/png","type":"image"}]})"},
      {R"("not base64 at all")",
       R"({"content":[{"data":"not base64 at all","mimeType":"image/png","type":"image"}]})"},
      {"", R"({"content":[{"data":null,"mimeType":"image/png","type":"image"}]})"},
      {R"({"png":"abc"})",
       R"({"content":[{"data":{"png":"abc"},"mimeType":"image/png","type":"image"}]})"},
  };
  for (const Row& row : rows) {
    FakeApplication application(row.data.empty() ? json::Document() : parse(row.data));
    Result<json::Document> outcome = call_tool(
        parse(R"({"name":"terminal_screenshot","arguments":{"session_id":"rdp-1"}})").root(),
        application.backend());
    ASSERT_TRUE(outcome.ok()) << "data " << row.data << ": " << outcome.error();
    EXPECT_EQ(json::to_compact_text(outcome.value().root()), row.result) << "data " << row.data;
  }
}

TEST(CallTool, PassesTheApplicationsFailureOnUnchanged) {
  const std::string failures[] = {
      "HTTP request to Tessor failed: Connection refused (os error 111)",
      "Session \"s1\" not found\nsecond line \xc3\xa9",
      "",
  };
  for (const std::string& failure : failures) {
    for (std::string_view tool : {"ping", "terminal_screenshot", "list_sessions"}) {
      FakeApplication application(fail(failure));
      Result<json::Document> outcome = call_tool(params_naming(tool).root(), application.backend());
      ASSERT_FALSE(outcome.ok()) << tool;
      EXPECT_EQ(outcome.error(), failure) << tool;
      EXPECT_EQ(application.posts().size(), 1u) << tool;
    }
  }
}

TEST(ToolsCallResponse, AnswersWithTheResultOrTheError) {
  struct Row {
    std::string_view id;
    std::string_view params;
    std::string_view data;     // the reply's data, when the call succeeds
    std::string_view failure;  // not empty: the call fails with this text
    std::string_view response;
  };
  const Row rows[] = {
      {"7", R"({"name":"ping","arguments":{}})", R"("done")", "",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"done","type":"text"}]}})"},
      {R"("req-1")", R"({"name":"terminal_screenshot"})", R"("AAAA")", "",
       R"({"jsonrpc":"2.0","id":"req-1","result":{"content":[{"data":"AAAA",)"
       R"("mimeType":"image/png","type":"image"}]}})"},
      {"null", R"({"name":"ping"})", "", "Tessor error: no session",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Tessor error: no session"}})"},
      {R"({"k":1e2})", R"({"name":"Ping"})", R"("unused")", "",
       R"({"jsonrpc":"2.0","id":{"k":100.0},"error":{"code":-32000,"message":"Unknown tool: Ping"}})"},
  };
  for (const Row& row : rows) {
    FakeApplication application(row.failure.empty() ? Result<json::Document>(parse(row.data))
                                                    : fail(std::string(row.failure)));
    std::optional<json::ResponseRecord> response =
        tools_call_response(parse(row.id).root(), parse(row.params).root(), application.backend());
    EXPECT_EQ(json::to_compact_text(response.value()), row.response) << row.params;
  }
}

// The application's reply is read where its body stands, and the result is built around it: the
// result must keep that text alive after the exchange has ended.
TEST(ToolsCallResponse, KeepsAReplyReadInPlaceAliveThroughTheResult) {
  struct Row {
    std::string_view params;
    std::string_view body;
    std::string_view result;
  };
  const Row rows[] = {
      {R"({"name":"terminal_read"})", R"({"ok":true,"data":"plain text read in place"})",
       R"({"content":[{"text":"plain text read in place","type":"text"}]})"},
      {R"({"name":"terminal_read"})", R"({"ok":true,"data":{"key":"value viewed in the body"}})",
       R"({"content":[{"text":"{\n  \"key\": \"value viewed in the body\"\n}","type":"text"}]})"},
      {R"({"name":"terminal_screenshot"})", R"({"ok":true,"data":"aW1hZ2UgYnl0ZXMgaW4gcGxhY2U="})",
       R"({"content":[{"data":"aW1hZ2UgYnl0ZXMgaW4gcGxhY2U=","mimeType":"image/png",)"
       R"("type":"image"}]})"},
  };
  for (const Row& row : rows) {
    ToolBackend in_place = [&row](std::string_view, const json::Value&) -> Result<json::Document> {
      auto reply = json::parse_value_in_place(std::string(row.body));
      if (!reply) return std::move(reply).failure();
      json::Document document = std::move(reply).value();
      document.set_root(*json::get_member(document.root(), "data"));
      return document;
    };
    Result<json::Document> outcome = call_tool(parse(row.params).root(), in_place);
    ASSERT_TRUE(outcome.ok()) << row.body << ": " << outcome.error();
    EXPECT_EQ(json::to_compact_text(outcome.value().root()), row.result) << row.body;
    std::optional<json::ResponseRecord> response =
        tools_call_response(json::Value(), parse(row.params).root(), in_place);
    EXPECT_EQ(json::to_compact_text(response.value()),
              R"({"jsonrpc":"2.0","id":null,"result":)" + std::string(row.result) + "}")
        << row.body;
  }
}

// Running out of memory inside a call answers that call, with its id, instead of ending the
// process.
TEST(ToolsCallResponse, AnswersAnAllocationFailureWithAnError) {
  ToolBackend exhausted = [](std::string_view, const json::Value&) -> Result<json::Document> {
    throw std::bad_alloc();
  };
  std::optional<json::ResponseRecord> response =
      tools_call_response(parse(R"("call-9")").root(), params_naming("ping").root(), exhausted);
  EXPECT_EQ(json::to_compact_text(response.value()),
            R"({"jsonrpc":"2.0","id":"call-9","error":{"code":-32000,)"
            R"("message":"Not enough memory to answer this request"}})");
}

// An exchange given up because the client cancelled the call is answered by nothing; any other
// failure, whatever its text, is answered.
TEST(ToolsCallResponse, AnswersNothingForAnExchangeGivenUp) {
  const struct {
    FailureKind kind;
    bool answered;
  } rows[] = {{FailureKind::abandoned, false},
              {FailureKind::plain, true},
              {FailureKind::connection_refused, true}};
  for (const auto& row : rows) {
    ToolBackend backend = [&row](std::string_view, const json::Value&) -> Result<json::Document> {
      return fail("HTTP request to Tessor failed: io: the exchange was given up", row.kind);
    };
    auto response = tools_call_response(json::Value::unsigned_integer(4),
                                        params_naming("ping").root(), backend);
    EXPECT_EQ(response.has_value(), row.answered) << static_cast<int>(row.kind);
  }
}

TEST(ToolsCallResponse, RefusesUnknownToolsOnThePublicRoadWithoutAConnection) {
  // No application listens anywhere in this test: an unknown name must be answered before any
  // exchange would be tried.
  tools::ApplicationAtPort port(1);
  std::optional<json::ResponseRecord> response =
      tools_call_response(json::Value::unsigned_integer(3), params_naming("nmap").root(), port);
  EXPECT_EQ(json::to_compact_text(response.value()),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"Unknown tool: nmap"}})");
}

}  // namespace
}  // namespace tessor::tools
