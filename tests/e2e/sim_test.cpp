// Tests of tessor-sim: the built program (port file where the bridge looks, stopping, command
// line, scenarios, every endpoint) and its local answers (subnets, passwords, the PNG).
#include <zlib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "json/reader.h"
#include "json/writer.h"
#include "local_tools.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/system.h"
#include "tools/catalogue.h"

namespace {

using tessor::test::ChildProcess;
using tessor::test::ProcessOptions;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = tessor::json;

// This bounds the wait for the two start-up lines in start_sim and the wait for the exit after a
// signal, so a program that hangs fails its test instead of holding up the whole run.
constexpr auto process_timeout = 30s;

// A temporary folder named by its UTF-8 text, as the stand-in takes it.
class TemporaryFolder {
 public:
  const std::string& path() const { return text_; }

 private:
  // Members are initialised in the order they are declared, and text_ is taken from folder_, so
  // folder_ has to stay first. With the two swapped, text_ would read a folder that is not
  // constructed yet.
  tessor::test::TemporaryFolder folder_{"tessor-sim-test"};
  std::string text_ = folder_.text();
};

// The folder joined with names by the system's separator, as the stand-in builds its paths.
std::string joined(std::string path, std::initializer_list<const char*> names) {
  // join_path changes its first argument in place. The path is therefore taken by value, and the
  // caller's string stays as it was. With '/' as separator, "/tmp/h" and {".local", "share",
  // "tessor"} give "/tmp/h/.local/share/tessor".
  for (const char* name : names) tessor::platform::join_path(path, name);
  return path;
}

// A file that cannot be opened gives an empty string, not an error, so a missing port file shows
// up as a mismatch with the expected number. Binary mode keeps the line feed as one byte on
// Windows too, which the exact comparisons rely on.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// The stream is a temporary that ends with the statement, and its destructor flushes and closes
// the file. A program started on the next line therefore finds the whole content. Earlier content
// is replaced.
void write_file(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

struct HttpReply {
  // Zero stands for no usable reply: no connection, no "HTTP/1.1 " at the start, or no blank line
  // after the headers. The close_without_reply scenario is recognised by it.
  int status = 0;
  // Holds the status line and header lines without the closing blank line, so the last header has
  // no line break after it. Searches may anchor on the "\r\n" before a header but not on one
  // behind it.
  std::string head;
  std::string body;
};

// One request on its own connection, read until the server closes it. Enough for the
// stand-in's replies, which are never chunked unless a scenario asks for it.
HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view path,
                       std::string_view body) {
  HttpReply reply;
  tessor::test::LoopbackClient client(port);
  if (!client.connected()) return reply;
  // The content-length tells the server where the body ends, and "connection: close" asks it to
  // hang up after the reply. read_to_end depends on that close, as a connection kept open would
  // leave it waiting.
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                        "content-length: " +
                        std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" +
                        std::string(body);
  client.send(request);
  std::string answer = client.read_to_end();
  auto head_end = answer.find("\r\n\r\n");
  // rfind with start position 0 can match only at the very beginning, so this is a "starts with"
  // test; the same idiom is used for expected texts further down. It also comes before the number
  // is cut out, so that a reply of another shape returns with status 0.
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return reply;
  // "HTTP/1.1 " is nine characters long, so the three digits start at offset 9: "HTTP/1.1 404 Not
  // Found" gives 404.
  reply.status = std::stoi(answer.substr(9, 3));
  reply.head = answer.substr(0, head_end);
  // The 4 skips "\r\n\r\n". The body is kept as received: chunk sizes stay in it and gzip is not
  // unpacked, which the scenario test uses to see the encoding itself.
  reply.body = answer.substr(head_end + 4);
  return reply;
}

// Uses EXPECT and not ASSERT because the function returns a value, and googletest's ASSERT macros
// need a void function. After a parse failure the caller gets an empty document, so tests check
// the members they look up before using them. Status 200 is demanded even where the envelope says
// ok false.
json::Document post_json(std::uint16_t port, std::string_view path, std::string_view body) {
  auto reply = http_request(port, "POST", path, body);
  EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
  auto document = json::parse_value(reply.body);
  EXPECT_TRUE(document.ok()) << path << ": " << reply.body;
  return document.ok() ? std::move(document).value() : json::Document();
}

// The result points into the document, so the document must outlive it. Callers keep the document
// in a named variable for this reason and do not pass the result of post_json directly.
const json::Value* member(const json::Document& document, std::string_view name) {
  return json::get_member(document.root(), name);
}

// A running tessor-sim, stopped by its pid when the test ends.
struct RunningSim {
  std::unique_ptr<ChildProcess> process;
  std::uint16_t port = 0;
  std::string data_folder;
};

// The tests hand over the variables the program is meant to see. An empty map matters as well:
// NeedsADataFolderAndExplainsItself passes one and expects that no data folder can be found. The
// stoppable option is for the tests that later send a signal.
ProcessOptions sim_options(std::map<std::string, std::string> environment,
                           std::vector<std::string> arguments = {}) {
  ProcessOptions options;
  options.program = TESSOR_SIM_PATH;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  options.close_stdin = true;
  options.stoppable = true;
  return options;
}

// Starts the program and learns its port and folder from what it prints, since the system may pick
// the port. Every early return has already recorded a failure, so callers need just
// ASSERT_TRUE(sim) before they use the result. Tests read the port file straight afterwards, so
// the file has to be complete by the time both lines are out.
std::optional<RunningSim> start_sim(ProcessOptions options) {
  auto child = ChildProcess::start(std::move(options));
  if (!child.ok()) {
    ADD_FAILURE() << child.error();
    return std::nullopt;
  }
  RunningSim sim;
  sim.process = std::move(child).value();
  if (!sim.process->wait_for_stdout_lines(2, process_timeout)) {
    ADD_FAILURE() << "tessor-sim did not announce itself; stdout: " << sim.process->stdout_text()
                  << " stderr: " << sim.process->stderr_text();
    return std::nullopt;
  }
  std::istringstream lines(sim.process->stdout_text());
  std::string port_line, folder_line;
  std::getline(lines, port_line);
  std::getline(lines, folder_line);
  EXPECT_EQ(port_line.rfind("port: ", 0), 0u) << port_line;
  EXPECT_EQ(folder_line.rfind("data folder: ", 0), 0u) << folder_line;
  // "port: " has 6 characters and "data folder: " has 13, hence the two offsets: "port: 50123"
  // gives 50123. A change to either label in the program needs a change here too.
  sim.port = static_cast<std::uint16_t>(std::stoul(port_line.substr(6)));
  sim.data_folder = folder_line.substr(13);
  return sim;
}

// The two rows vary the source of the folder and the stop signal together. HOME is set in both, so
// the second row also shows that APPDATA wins when both are present. Each row runs its own program
// in fresh folders.
TEST(SimProcess, WritesThePortFileWhereTheBridgeLooksAndRemovesItOnStop) {
  struct Row {
    const char* name;
    int stop_signal;
    bool use_appdata;
  };
  const Row rows[] = {{"HOME, SIGTERM", SIGTERM, false}, {"APPDATA, SIGINT", SIGINT, true}};
  // Asked once before the loop, because GTEST_SKIP leaves the test at once. The rows still check
  // that the file is written, and the skip is reported after the last of them.
  const auto why_no_stop = tessor::test::why_children_cannot_be_asked_to_stop();
  for (const auto& row : rows) {
    TemporaryFolder home, appdata;
    std::map<std::string, std::string> environment = {{"HOME", home.path()}};
    if (row.use_appdata) environment["APPDATA"] = appdata.path();
    std::string expected_folder = row.use_appdata
                                      ? joined(appdata.path(), {"Tessor"})
                                      : joined(home.path(), {".local", "share", "tessor"});
    auto sim = start_sim(sim_options(environment));
    ASSERT_TRUE(sim) << row.name;
    EXPECT_EQ(sim->data_folder, expected_folder) << row.name;
    // The file holds the port in decimal and one line feed, so port 50123 is stored as "50123\n".
    // The comparison is exact: further text or a missing line feed fails.
    EXPECT_EQ(read_file(expected_folder + "/mcp-port"), std::to_string(sim->port) + "\n")
        << row.name;
    if (!tessor::test::on_windows()) {  // Windows folders take their access from their parent
      // perms::all covers read, write and execute for owner, group and others. Masking with it
      // leaves out set-id and sticky bits, which a parent folder may pass on, so just the 0700
      // part is compared.
      EXPECT_EQ(fs::status(expected_folder).permissions() & fs::perms::all, fs::perms::owner_all)
          << row.name;
    }

    // A real request proves that the announced port belongs to a listening server and is not
    // merely a number that agrees with the file.
    auto sessions = post_json(sim->port, "/mcp/sessions", "{}");
    ASSERT_NE(member(sessions, "ok"), nullptr);
    EXPECT_TRUE(member(sessions, "ok")->as_boolean()) << row.name;

    if (why_no_stop) continue;  // ended by its pid instead; the removal is not seen
    sim->process->send_signal(row.stop_signal);
    auto status = sim->process->wait(process_timeout);
    ASSERT_TRUE(status.has_value()) << row.name;
    EXPECT_TRUE(status->exited_with(0)) << row.name << " stderr: " << sim->process->stderr_text();
    // A stop by signal must take the port file away but leave the folder that holds it. The file
    // can be checked only after wait has returned, since the removal happens while the program
    // shuts down.
    EXPECT_FALSE(fs::exists(expected_folder + "/mcp-port")) << row.name;
    EXPECT_TRUE(fs::exists(expected_folder)) << row.name;
  }
  if (why_no_stop)
    GTEST_SKIP() << "the port files were written; stopping not checked: " << *why_no_stop;
}

// Follows one port file through three owners. A leftover "1" must be overwritten at start, then
// "2" is written behind the running program's back and must survive its stop. The two numbers need
// only differ from the port the program gets.
TEST(SimProcess, ReplacesAStalePortFileAndKeepsAnotherInstancesFile) {
  if (auto why = tessor::test::why_children_cannot_be_asked_to_stop()) GTEST_SKIP() << *why;
  TemporaryFolder data;
  write_file(data.path() + "/mcp-port", "1\n");
  auto sim = start_sim(sim_options({}, {"--data-dir", data.path(), "--quiet"}));
  ASSERT_TRUE(sim);
  EXPECT_EQ(sim->data_folder, data.path());
  EXPECT_EQ(read_file(data.path() + "/mcp-port"), std::to_string(sim->port) + "\n");
  // Another instance took over the file: stopping must not remove its port.
  write_file(data.path() + "/mcp-port", "2\n");
  sim->process->send_signal(SIGTERM);
  ASSERT_TRUE(sim->process->wait(process_timeout).has_value());
  EXPECT_EQ(read_file(data.path() + "/mcp-port"), "2\n");
  EXPECT_EQ(sim->process->stderr_text(), "");  // --quiet
}

TEST(SimProcess, ListensOnAChosenPortAndReportsOneInUse) {
  // A port that was free a moment ago.
  std::string port = std::to_string(tessor::test::free_port());

  TemporaryFolder data;
  // This run uses the "--port=N" spelling and the second one "--port N", so both forms are
  // covered. The first program must still be running when the second starts, which is why sim
  // stays in scope to the end.
  auto sim = start_sim(sim_options({}, {"--port=" + port, "--data-dir", data.path()}));
  ASSERT_TRUE(sim);
  EXPECT_EQ(std::to_string(sim->port), port);

  TemporaryFolder other;
  auto second =
      tessor::test::run_process(sim_options({}, {"--port", port, "--data-dir", other.path()}));
  ASSERT_TRUE(second.ok());
  // Status 1 reports a failure at run time, such as a port in use, while a bad command line or
  // scenario ends with status 2.
  EXPECT_TRUE(second.value().status.exited_with(1));
  EXPECT_NE(second.value().err.find("cannot listen on 127.0.0.1:" + port), std::string::npos)
      << second.value().err;
  // A port file left by the failed instance would send a bridge to a port that this instance does
  // not serve.
  EXPECT_FALSE(fs::exists(other.path() + "/mcp-port"));
}

TEST(SimProcess, RejectsBadCommandLinesAndScenariosWithStatus2) {
  TemporaryFolder folder;
  struct Row {
    const char* name;
    const char* scenario;  // nullptr: no file written
    std::vector<std::string> arguments;
    std::string expected_error;
  };
  const std::string file = folder.path() + "/scenario.json";
  // The expected text is searched for anywhere in stderr. The missing file has two rows, one for
  // the start of its message and one for its end, so the system's wording between them stays open.
  // Several values sit just past a limit: 65536 is one more than the highest port, 99 one less
  // than the lowest three-digit status.
  const Row rows[] = {
      {"unknown option", nullptr, {"--colour"}, "unknown argument '--colour'"},
      {"port not a number", nullptr, {"--port", "80x"}, "--port needs a number"},
      {"port too large", nullptr, {"--port", "65536"}, "--port needs a number"},
      {"port missing", nullptr, {"--port"}, "--port needs a number"},
      {"missing file",
       nullptr,
       {"--scenario", folder.path() + "/none.json"},
       "cannot read scenario file " + folder.path() + "/none.json: "},
      {"missing file's error",
       nullptr,
       {"--scenario", folder.path() + "/none.json"},
       " (os error 2)"},
      {"not JSON", "{\"/a\": ", {"--scenario", file}, "scenario file " + file + ": not valid JSON"},
      {"not an object", "[1]", {"--scenario", file}, "expected a JSON object"},
      {"relative path", "{\"mcp/x\":{}}", {"--scenario", file}, "must start with '/'"},
      {"reply not an object", "{\"/a\":5}", {"--scenario", file}, "/a: a reply must be"},
      {"typo", "{\"/a\":{\"stauts\":500}}", {"--scenario", file}, "unknown member 'stauts'"},
      {"status kind", "{\"/a\":{\"status\":\"500\"}}", {"--scenario", file}, "'status' must be"},
      {"status range", "{\"/a\":{\"status\":99}}", {"--scenario", file}, "'status' must be"},
      {"two bodies",
       "{\"/a\":{\"body\":\"x\",\"raw\":\"y\"}}",
       {"--scenario", file},
       "at most one of"},
      {"header value",
       "{\"/a\":{\"headers\":{\"X\":1}}}",
       {"--scenario", file},
       "header 'X' must have a string value"},
      {"header injection",
       "{\"/a\":{\"headers\":{\"X\":\"a\\r\\nY: b\"}}}",
       {"--scenario", file},
       "not a valid header line"},
      {"delay", "{\"/a\":{\"delay_ms\":-1}}", {"--scenario", file}, "'delay_ms' must be"},
      {"gzip kind", "{\"/a\":{\"gzip\":1}}", {"--scenario", file}, "'gzip' must be true or false"},
  };
  for (const auto& row : rows) {
    // All rows with a scenario share one path, and each writes its text over the previous one.
    // Rows without one do not refer to this path, so what is left there does not matter to them.
    if (row.scenario) write_file(file, row.scenario);
    auto arguments = row.arguments;
    // The data folder goes behind the row's own arguments. In the "port missing" row the word
    // after --port is therefore "--data-dir", which is not a number either, and the message is the
    // same.
    arguments.insert(arguments.end(), {"--data-dir", folder.path()});
    auto outcome = tessor::test::run_process(sim_options({}, arguments));
    ASSERT_TRUE(outcome.ok()) << row.name;
    EXPECT_TRUE(outcome.value().status.exited_with(2)) << row.name;
    EXPECT_NE(outcome.value().err.find(row.expected_error), std::string::npos)
        << "row: " << row.name << "\nstderr: " << outcome.value().err;
    // Empty output and no port file show that the program gave up before it announced anything.
    // The folder is shared by the rows, so a port file left by one would also fail the rows after
    // it.
    EXPECT_EQ(outcome.value().out, "") << row.name;
    EXPECT_FALSE(fs::exists(folder.path() + "/mcp-port")) << row.name;
  }
}

// With neither environment variables nor --data-dir there is nowhere to put the port file, which
// is a run-time failure with status 1. The --help run has the same empty environment and must
// still succeed, so help cannot depend on finding a folder.
TEST(SimProcess, NeedsADataFolderAndExplainsItself) {
  auto outcome = tessor::test::run_process(sim_options({}));
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome.value().status.exited_with(1));
  EXPECT_NE(outcome.value().err.find("Cannot determine data directory"), std::string::npos);

  auto help = tessor::test::run_process(sim_options({}, {"--help"}));
  ASSERT_TRUE(help.ok());
  EXPECT_TRUE(help.value().status.exited_with(0));
  EXPECT_NE(help.value().out.find("Usage: tessor-sim [--port N]"), std::string::npos);
}

TEST(SimProcess, AnswersEveryCatalogueEndpointWithAnEnvelope) {
  TemporaryFolder data;
  auto sim = start_sim(sim_options({}, {"--data-dir", data.path()}));
  ASSERT_TRUE(sim);
  // Names the tools that give a real result without a remote machine. For the other tools in the
  // catalogue the loop expects ok false, so a tool that gains a local answer has to be added here.
  const std::set<std::string_view> answered_locally = {"subnet_calc", "generate_password",
                                                       "list_sessions", "terminal_screenshot"};
  // Tools that need arguments of their own. The rest get an SSH session id, which
  // terminal_screenshot would refuse because it wants an RDP session. generate_password and
  // list_sessions get that id too and must still succeed with the extra member.
  const std::map<std::string_view, std::string> arguments = {
      {"subnet_calc", R"({"cidr":"10.0.0.0/8"})"},
      {"terminal_screenshot", R"({"session_id":"demo-rdp-1"})"},
  };
  std::size_t endpoints = 0;
  for (const auto& tool : tessor::tools::tool_definitions()) {
    ++endpoints;
    auto found = arguments.find(tool.name);
    std::string body = found != arguments.end() ? found->second : R"({"session_id":"demo-ssh-1"})";
    auto envelope = post_json(sim->port, tool.endpoint_path, body);
    const json::Value* ok = member(envelope, "ok");
    ASSERT_TRUE(ok && ok->is_boolean()) << tool.name;
    if (answered_locally.count(tool.name)) {
      EXPECT_TRUE(ok->as_boolean()) << tool.name;
      EXPECT_NE(member(envelope, "data"), nullptr) << tool.name;
    } else {
      EXPECT_FALSE(ok->as_boolean()) << tool.name;
      const json::Value* error = member(envelope, "error");
      ASSERT_TRUE(error && error->is_string()) << tool.name;
      // generate_ssh_key has its own refusal text, while the other tools without a local answer
      // say that the remote cannot be reached.
      EXPECT_NE(error->as_string().find(tool.name == "generate_ssh_key" ? "does not generate"
                                                                        : "cannot reach remote"),
                std::string::npos)
          << tool.name << ": " << error->as_string();
    }
  }
  // Without this count the loop would also pass over an empty or shortened catalogue. A tool added
  // to or removed from the catalogue needs a new number here.
  EXPECT_EQ(endpoints, 31u);

  struct Row {
    const char* name;
    std::string method, path, body;
    int status;
    std::string error;
  };
  // Failures come in two layers. A wrong path, method or unparsable body changes the HTTP status
  // to 404, 405 or 400, while wrong arguments keep status 200 and are told in the envelope. Both
  // layers must send a JSON envelope with ok false and an error text.
  const Row rows[] = {
      {"unknown path", "POST", "/mcp/unknown", "{}", 404, "Unknown endpoint: POST /mcp/unknown"},
      {"GET", "GET", "/mcp/sessions", "", 405, "Method GET not allowed; use POST"},
      {"bad JSON", "POST", "/mcp/tool/subnet", "{", 400, "Request body is not valid JSON: "},
      {"missing cidr", "POST", "/mcp/tool/subnet", "{}", 200, "Missing required argument 'cidr'"},
      {"cidr not text", "POST", "/mcp/tool/subnet", R"({"cidr":5})", 200, "must be a string"},
      {"bad cidr", "POST", "/mcp/tool/subnet", R"({"cidr":"1.2.3/8"})", 200, "Invalid CIDR"},
      {"screenshot of SSH", "POST", "/mcp/screenshot", R"({"session_id":"demo-ssh-1"})", 200,
       "Session demo-ssh-1 is not an RDP session"},
      {"screenshot unknown", "POST", "/mcp/screenshot", R"({"session_id":"x"})", 200,
       "No session with ID x"},
      {"arguments not object", "POST", "/mcp/tool/passgen", "[1]", 200,
       "Invalid arguments: expected an object"},
  };
  for (const auto& row : rows) {
    // Calls http_request directly because post_json would fail on the rows whose status is not
    // 200.
    auto reply = http_request(sim->port, row.method, row.path, row.body);
    EXPECT_EQ(reply.status, row.status) << row.name;
    auto envelope = json::parse_value(reply.body);
    ASSERT_TRUE(envelope.ok()) << row.name << ": " << reply.body;
    const json::Value* ok = member(envelope.value(), "ok");
    EXPECT_TRUE(ok && ok->is_boolean() && !ok->as_boolean()) << row.name;
    const json::Value* error = member(envelope.value(), "error");
    ASSERT_TRUE(error && error->is_string()) << row.name;
    EXPECT_NE(error->as_string().find(row.error), std::string::npos)
        << row.name << ": " << error->as_string();
  }
}

TEST(SimProcess, GeneratesPasswordsWithTheEnabledClasses) {
  TemporaryFolder data;
  auto sim = start_sim(sim_options({}, {"--data-dir", data.path(), "--quiet"}));
  ASSERT_TRUE(sim);
  // The symbols come from the program's own constant, so a change of that set needs no change
  // here. The rows point at these four strings, which must therefore outlive them.
  const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ", lower = "abcdefghijklmnopqrstuvwxyz",
                    digits = "0123456789", symbols(tessor::sim::password_symbols);
  struct Row {
    const char* arguments;
    std::size_t length;
    std::vector<const std::string*> classes;
  };
  // Covers the defaults and the edges: no arguments gives 16 characters, 12.0 counts as a whole
  // number, and null for a switch acts as if it were left out. Length 4 with four classes leaves
  // exactly one character for each class.
  const Row rows[] = {
      {"{}", 16, {&upper, &lower, &digits, &symbols}},
      {R"({"length":4})", 4, {&upper, &lower, &digits, &symbols}},
      {R"({"length":64,"symbols":false})", 64, {&upper, &lower, &digits}},
      {R"({"length":12.0,"uppercase":false,"lowercase":false,"symbols":false})", 12, {&digits}},
      {R"({"length":1,"uppercase":false,"lowercase":false,"digits":false})", 1, {&symbols}},
      {R"({"length":4096,"digits":null})", 4096, {&upper, &lower, &digits, &symbols}},
  };
  for (const auto& row : rows) {
    // Several runs per row: a class that is only sometimes missing must show.
    for (int run = 0; run < 20; ++run) {
      auto envelope = post_json(sim->port, "/mcp/tool/passgen", row.arguments);
      const json::Value* data_member = member(envelope, "data");
      ASSERT_TRUE(data_member && data_member->is_string()) << row.arguments;
      const std::string password(data_member->as_string());
      EXPECT_EQ(password.size(), row.length) << row.arguments;
      // Gathers the enabled classes while each is checked for presence. Anything outside the
      // result belongs to a disabled class or to none, and the search after the loop finds it.
      std::string allowed;
      for (const auto* chars : row.classes) {
        allowed += *chars;
        EXPECT_NE(password.find_first_of(*chars), std::string::npos)
            << row.arguments << " lacks a class: " << password;
      }
      EXPECT_EQ(password.find_first_not_of(allowed), std::string::npos)
          << row.arguments << ": " << password;
    }
  }
  // Length 3 is within 1 to 4096 but cannot hold one character of each of the four default
  // classes, so it gets a message of its own. Zero gets the range message instead, which shows
  // that the range is checked first.
  const char* refused[][2] = {
      {R"({"length":3})", "'length' must be at least 4"},
      {R"({"length":0})", "'length' must be a whole number from 1 to 4096"},
      {R"({"length":-5})", "'length' must be a whole number"},
      {R"({"length":4097})", "'length' must be a whole number"},
      {R"({"length":8.5})", "'length' must be a whole number"},
      {R"({"length":"12"})", "'length' must be a whole number"},
      {R"({"digits":"yes"})", "'digits' must be true or false"},
      {R"({"uppercase":false,"lowercase":false,"digits":false,"symbols":false})",
       "At least one of uppercase, lowercase, digits and symbols must be enabled"},
  };
  for (const auto& [arguments, expected] : refused) {
    auto envelope = post_json(sim->port, "/mcp/tool/passgen", arguments);
    const json::Value* error = member(envelope, "error");
    ASSERT_TRUE(error && error->is_string()) << arguments;
    EXPECT_EQ(error->as_string().rfind(expected, 0), 0u) << arguments << ": " << error->as_string();
  }
}

TEST(SimProcess, AppliesScenarioReplies) {
  TemporaryFolder data;
  const std::string file = data.path() + "/scenario.json";
  // The raw literal leaves "\r\n" as backslash escapes, and the JSON parser turns them into real
  // line breaks. "/extra" is not an endpoint of the catalogue, so the file also shows that a
  // scenario can add paths.
  write_file(file, R"({
    "/mcp/tool/ping": {"envelope": {"ok": true, "data": "64 bytes from 10.0.0.1"}},
    "/mcp/git/status": {"status": 500, "body": "boom", "headers": {"X-Trace": "7"}},
    "/mcp/tool/subnet": {"gzip": true, "chunked": true},
    "/mcp/docker/ps": {"raw": "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
    "/mcp/sessions": {"close_without_reply": true, "delay_ms": 20},
    "/extra": {"envelope": {"ok": false, "error": "scripted"}}
  })");
  auto sim = start_sim(sim_options({}, {"--data-dir", data.path(), "--scenario", file}));
  ASSERT_TRUE(sim);

  auto ping = http_request(sim->port, "POST", "/mcp/tool/ping", "{}");
  EXPECT_EQ(ping.status, 200);
  // The members come back sorted by name, data before ok, although the scenario lists ok first.
  // The comparison is for the exact text, so it pins that order as well.
  EXPECT_EQ(ping.body, R"({"data":"64 bytes from 10.0.0.1","ok":true})");
  EXPECT_NE(ping.head.find("Content-Type: application/json"), std::string::npos);

  auto git = http_request(sim->port, "POST", "/mcp/git/status", "{}");
  EXPECT_EQ(git.status, 500);
  EXPECT_EQ(git.body, "boom");
  EXPECT_NE(git.head.find("\r\nX-Trace: 7"), std::string::npos) << git.head;

  // The usual answer, gzip-encoded and sent in chunks.
  auto subnet = http_request(sim->port, "POST", "/mcp/tool/subnet", R"({"cidr":"10.0.0.0/30"})");
  EXPECT_EQ(subnet.status, 200);
  EXPECT_NE(subnet.head.find("Content-Encoding: gzip"), std::string::npos) << subnet.head;
  EXPECT_NE(subnet.head.find("Transfer-Encoding: chunked"), std::string::npos) << subnet.head;
  EXPECT_EQ(subnet.body.find("\"ok\""), std::string::npos);  // not plain text

  auto docker = http_request(sim->port, "POST", "/mcp/docker/ps", "{}");
  // The raw text brings its own status line and Content-Length, so status and body here are read
  // from the scenario's bytes themselves.
  EXPECT_EQ(docker.status, 200);
  EXPECT_EQ(docker.body, "{}");

  auto sessions = http_request(sim->port, "POST", "/mcp/sessions", "{}");
  EXPECT_EQ(sessions.status, 0);  // closed without a byte

  auto extra = http_request(sim->port, "POST", "/extra", "{}");
  EXPECT_EQ(extra.status, 200);
  EXPECT_EQ(extra.body, R"({"error":"scripted","ok":false})");

  // Paths the scenario leaves alone keep their usual answers.
  auto envelope = post_json(sim->port, "/mcp/tool/passgen", "{}");
  EXPECT_TRUE(member(envelope, "ok") && member(envelope, "ok")->as_boolean());
}

TEST(SimLocalTools, CalculatesSubnets) {
  struct Row {
    const char* cidr;
    const char* expected;  // compact JSON of the data, or the start of the failure text
  };
  const Row rows[] = {
      {"192.168.1.0/24",
       R"({"address":"192.168.1.0","broadcast":"192.168.1.255","cidr":"192.168.1.0/24",)"
       R"("first_host":"192.168.1.1","host_count":254,"last_host":"192.168.1.254",)"
       R"("netmask":"255.255.255.0","network":"192.168.1.0","prefix_length":24,)"
       R"("total_addresses":256,"wildcard":"0.0.0.255"})"},
      {"10.20.30.77/20",
       R"({"address":"10.20.30.77","broadcast":"10.20.31.255","cidr":"10.20.16.0/20",)"
       R"("first_host":"10.20.16.1","host_count":4094,"last_host":"10.20.31.254",)"
       R"("netmask":"255.255.240.0","network":"10.20.16.0","prefix_length":20,)"
       R"("total_addresses":4096,"wildcard":"0.0.15.255"})"},
      {"0.0.0.0/0",
       R"({"address":"0.0.0.0","broadcast":"255.255.255.255","cidr":"0.0.0.0/0",)"
       R"("first_host":"0.0.0.1","host_count":4294967294,"last_host":"255.255.255.254",)"
       R"("netmask":"0.0.0.0","network":"0.0.0.0","prefix_length":0,)"
       R"("total_addresses":4294967296,"wildcard":"255.255.255.255"})"},
      {"172.16.5.4/30",
       R"({"address":"172.16.5.4","broadcast":"172.16.5.7","cidr":"172.16.5.4/30",)"
       R"("first_host":"172.16.5.5","host_count":2,"last_host":"172.16.5.6",)"
       R"("netmask":"255.255.255.252","network":"172.16.5.4","prefix_length":30,)"
       R"("total_addresses":4,"wildcard":"0.0.0.3"})"},
      {"10.1.2.3/31",
       R"({"address":"10.1.2.3","broadcast":null,"cidr":"10.1.2.2/31","first_host":"10.1.2.2",)"
       R"("host_count":2,"last_host":"10.1.2.3","netmask":"255.255.255.254",)"
       R"("network":"10.1.2.2","note":"Point-to-point link (RFC 3021): both addresses are )"
       R"(usable and there is no broadcast address","prefix_length":31,"total_addresses":2,)"
       R"("wildcard":"0.0.0.1"})"},
      {"8.8.8.8/32",
       R"({"address":"8.8.8.8","broadcast":null,"cidr":"8.8.8.8/32","first_host":"8.8.8.8",)"
       R"("host_count":1,"last_host":"8.8.8.8","netmask":"255.255.255.255",)"
       R"("network":"8.8.8.8","note":"Single host: no network or broadcast address",)"
       R"("prefix_length":32,"total_addresses":1,"wildcard":"0.0.0.0"})"},
      {"192.168.1.0", "Invalid CIDR '192.168.1.0': expected an IPv4 address and a prefix"},
      {"192.168.1/24", "Invalid CIDR '192.168.1/24': an IPv4 address has four numbers"},
      {"1.2.3.4.5/8", "Invalid CIDR '1.2.3.4.5/8': an IPv4 address has four numbers"},
      {"256.1.1.1/8", "Invalid CIDR '256.1.1.1/8': '256' is not a number from 0 to 255"},
      {"01.1.1.1/8", "Invalid CIDR '01.1.1.1/8': '01' is not a number"},
      {"1..1.1/8", "Invalid CIDR '1..1.1/8': '' is not a number"},
      {" 1.1.1.1/8", "Invalid CIDR ' 1.1.1.1/8': ' 1' is not a number"},
      {"1.1.1.1/33", "Invalid CIDR '1.1.1.1/33': the prefix length must be a number from 0 to 32"},
      {"1.1.1.1/", "Invalid CIDR '1.1.1.1/': the prefix length"},
      {"1.1.1.1/-1", "Invalid CIDR '1.1.1.1/-1': the prefix length"},
      {"::1/128", "Invalid CIDR '::1/128': an IPv4 address has four numbers"},
      {"", "Invalid CIDR '': expected"},
  };
  for (const auto& row : rows) {
    auto details = tessor::sim::subnet_details(row.cidr);
    std::string got =
        details.ok() ? json::to_compact_text(details.value().root()) : details.error();
    // The first character picks the kind of check. Data is a JSON object and compared whole; a
    // failure text begins with "Invalid", so it cannot be mistaken for one, and just its start has
    // to match.
    if (row.expected[0] == '{') {
      EXPECT_EQ(got, row.expected) << "row: " << row.cidr;
    } else {
      EXPECT_EQ(got.rfind(row.expected, 0), 0u) << "row: " << row.cidr << "\ngot: " << got;
    }
  }
}

TEST(SimLocalTools, SpreadsPasswordCharactersEvenly) {
  // 200,000 lower-case letters: a letter never chosen or chosen far too often fails the
  // chi-squared test; a fair source exceeds the bound (df 25) with probability 4e-10.
  tessor::sim::PasswordRules rules;
  // Fifty passwords of 4000 letters stay below the 4096 limit for one password and together make
  // the 200,000 samples.
  rules.length = 4000;
  rules.uppercase = rules.digits = rules.symbols = false;
  std::map<char, int> counts;
  int total = 0;
  for (int i = 0; i < 50; ++i) {
    auto password = tessor::sim::generate_password(rules);
    ASSERT_TRUE(password.ok()) << password.error();
    for (char c : password.value()) ++counts[c], ++total;
  }
  // This must come before the sum. A letter that was never drawn has no entry in the map, so the
  // loop below would pass over it without adding anything.
  ASSERT_EQ(counts.size(), 26u);
  double expected = total / 26.0, chi_squared = 0;
  for (const auto& [letter, count] : counts) {
    // Each letter is expected 200,000 / 26, or about 7692 times. A letter that is off by 900 adds
    // 900² / 7692, about 105, and so breaks the bound of 95 on its own.
    chi_squared += (count - expected) * (count - expected) / expected;
  }
  EXPECT_LT(chi_squared, 95.0);
}

TEST(SimLocalTools, ScreenshotIsAValidPngInBase64) {
  std::string png = tessor::sim::screenshot_png();
  ASSERT_GT(png.size(), 8u);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Walk the chunks: each CRC must match, IHDR first, IEND last.
  std::size_t at = 8;
  std::vector<std::string> types;
  std::string image_data;
  std::uint32_t width = 0, height = 0;
  // PNG stores numbers with the highest byte first. The cast to unsigned char is needed where char
  // is signed: a byte such as 0x89 would otherwise become negative and fill the upper bits with
  // ones.
  auto u32 = [&](std::size_t i) {
    return (std::uint32_t{static_cast<unsigned char>(png[i])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(png[i + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(png[i + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(png[i + 3])};
  };
  // Besides its data a chunk has 12 bytes: 4 for the length, 4 for the type and 4 for the CRC. An
  // IEND chunk without data takes exactly 12, so the comparison has to allow equality.
  while (at + 12 <= png.size()) {
    std::uint32_t length = u32(at);
    // The length comes from the data under test, so it is checked against the end before anything
    // is read with it. ASSERT stops the walk here, since the position of the next chunk depends on
    // this length too.
    ASSERT_LE(at + 12 + length, png.size());
    std::string type = png.substr(at + 4, 4);
    std::string data = png.substr(at + 8, length);
    // The CRC covers the type and the data but not the length field, hence the start at offset 4
    // and the count of length + 4.
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
    EXPECT_EQ(u32(at + 8 + length), crc) << type;
    if (type == "IHDR") width = u32(at + 8), height = u32(at + 12);
    // The IDAT chunks of a PNG form one zlib stream, so their data is joined before it is
    // unpacked; a single chunk need not be a complete stream.
    if (type == "IDAT") image_data += data;
    types.push_back(type);
    at += 12 + length;
  }
  // The walk ends when fewer than 12 bytes remain, so this check catches stray bytes after the
  // last chunk.
  EXPECT_EQ(at, png.size());
  ASSERT_EQ(types.front(), "IHDR");
  EXPECT_EQ(types.back(), "IEND");
  // Each row has one filter byte and three bytes per pixel, so a 2 by 2 image needs 2 * (1 + 6) =
  // 14 bytes. The buffer has one byte more, so that image data that is too long shows up in the
  // size or the result of uncompress.
  std::string raw(height * (1 + width * 3) + 1, '\0');
  // Goes in as the room available and comes back as the number of bytes written, which is then
  // compared with the exact size.
  uLongf raw_size = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                       reinterpret_cast<const Bytef*>(image_data.data()), image_data.size()),
            Z_OK);
  EXPECT_EQ(raw_size, height * (1 + width * 3));

  // Twelve base64 characters stand for nine bytes: the eight of the signature and the first byte
  // of the IHDR length, which is zero.
  EXPECT_EQ(tessor::base64_encode(png).substr(0, 12), "iVBORw0KGgoA");
}

}  // namespace
