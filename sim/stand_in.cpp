// Endpoints of the stand-in application. Tools that need no remote host get real answers; the
// others say plainly that the stand-in cannot reach remote hosts. It never runs commands and
// touches no file but its own port file.
#include "stand_in.h"

#include <memory>

#include "backend/port_discovery.h"
#include "base/base64.h"
#include "json/reader.h"
#include "json/writer.h"
#include "local_tools.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tessor::sim {

namespace {

// Each request runs through layered handlers that install_stand_in builds: the logger outermost,
// then the scenario overlay if the path has one, then the usual reply. For a tool path the usual
// reply checks method and JSON, picks an answer by tool name and wraps it in an ok/data or
// ok/error envelope. The port file functions stand apart: the folder from default_data_folder can
// go to write_port_file, whose returned path, with the same port, is what remove_port_file needs.
constexpr std::string_view port_file_name = "mcp-port";

ScriptedReply envelope_reply(int status, const json::Document& envelope) {
  auto reply = ScriptedReply::json(json::to_compact_text(envelope.root()));
  reply.status = status;
  return reply;
}

// {"ok":true,"data":...}, built around the data in its own document.
ScriptedReply success(json::Document data) {
  // Taking over the data's own document lets the envelope refer to the old root without copying it
  // into another one. The old root is read as an argument before set_root replaces it.
  json::Document envelope = std::move(data);
  envelope.set_root(
      envelope.object({{"ok", json::Value::boolean(true)}, {"data", envelope.root()}}));
  return envelope_reply(200, envelope);
}

ScriptedReply success(std::string_view text) {
  json::Document data;
  data.set_root(data.string(text));
  return success(std::move(data));
}

// The status defaults to 200 because the bridge's HTTP client turns any 4xx or 5xx into a bare
// "http status: N" and drops the body. Only with 200 does call_backend get to read the error text.
ScriptedReply failure(std::string_view message, int status = 200) {
  json::Document envelope;
  envelope.set_root(
      envelope.object({{"ok", json::Value::boolean(false)}, {"error", envelope.string(message)}}));
  return envelope_reply(status, envelope);
}

// The result's type picks the success overload: a document becomes the data as it is, text becomes
// a JSON string.
template <class T>
ScriptedReply from_result(Result<T> result) {
  if (!result.ok()) return failure(result.error());
  return success(std::move(result).value());
}

Result<std::string> string_argument(const json::Value& arguments, std::string_view name,
                                    std::string_view example) {
  const json::Value* value = json::get_member(arguments, name);
  if (value == nullptr || value->is_null()) {
    std::string message = "Missing required argument '";
    message.append(name).append("'");
    if (!example.empty()) message.append(" (e.g. ").append(example).append(")");
    return fail(std::move(message));
  }
  if (!value->is_string()) {
    std::string message = "Argument '";
    message.append(name).append("' must be a string");
    return fail(std::move(message));
  }
  return std::string(value->as_string());
}

ScriptedReply screenshot(const json::Value& arguments) {
  auto session_id = string_argument(arguments, "session_id", "demo-rdp-1");
  if (!session_id.ok()) return failure(std::move(session_id).error());
  for (const auto& session : demo_sessions) {
    if (session.id != session_id.value()) continue;
    if (session.kind != "rdp") {
      return failure("Session " + session_id.value() + " is not an RDP session");
    }
    // A JSON string cannot carry raw image bytes, hence the base64.
    return success(base64_encode(screenshot_png()));
  }
  return failure("No session with ID " + session_id.value() +
                 " (list_sessions shows the open sessions)");
}

// Tools not named here fall through to the last failure without a look at their arguments, so a
// new catalogue entry gets that answer until it has a branch of its own.
ScriptedReply answer(const tools::ToolDefinition& tool, const json::Value& arguments) {
  if (tool.name == "subnet_calc") {
    auto cidr = string_argument(arguments, "cidr", "192.168.1.0/24");
    if (!cidr.ok()) return failure(std::move(cidr).error());
    return from_result(subnet_details(cidr.value()));
  }
  if (tool.name == "generate_password") {
    auto rules = password_rules(arguments);
    if (!rules.ok()) return failure(std::move(rules).error());
    return from_result(generate_password(rules.value()));
  }
  if (tool.name == "list_sessions") return success(demo_session_list());
  if (tool.name == "terminal_screenshot") return screenshot(arguments);
  if (tool.name == "generate_ssh_key") {
    return failure(
        "tessor-sim is a stand-in for the Tessor application and does not generate SSH keys; "
        "generate_ssh_key needs the real application");
  }
  return failure(
      "tessor-sim is a stand-in for the Tessor application and cannot reach remote "
      "hosts; " +
      std::string(tool.name) + " needs the real application with a live session");
}

ScriptedReply not_found(const RecordedRequest& request) {
  return failure("Unknown endpoint: " + request.method + " " + request.path, 404);
}

bool is_tool_endpoint(std::string_view path) {
  for (const auto& tool : tools::tool_definitions()) {
    if (tool.endpoint_path == path) return true;
  }
  return false;
}

// The handler runs first, so the line shows the reply after any overlay, such as "GET /x -> 404".
// Closing without a reply is tested before raw bytes, and an empty log leaves the handler
// unwrapped.
Handler logged(Handler handler, const RequestLog& log) {
  if (!log) return handler;
  return [handler = std::move(handler), log](const RecordedRequest& request) {
    ScriptedReply reply = handler(request);
    std::string outcome = reply.close_without_reply ? "closed without reply"
                          : reply.raw               ? "raw reply"
                                                    : std::to_string(reply.status);
    log(request.method + " " + request.path + " -> " + outcome);
    return reply;
  };
}

}  // namespace

ScriptedReply stand_in_reply(const tools::ToolDefinition& tool, const RecordedRequest& request) {
  if (request.method != "POST") {
    auto reply = failure("Method " + request.method + " not allowed; use POST", 405);
    reply.headers.push_back({"Allow", "POST"});
    return reply;
  }
  // The parsed document stays alive in this local while answer reads values from it.
  auto arguments = json::parse_value(request.body);
  if (!arguments.ok()) {
    return failure("Request body is not valid JSON: " + arguments.error(), 400);
  }
  return answer(tool, arguments.value().root());
}

void install_stand_in(ScriptedServer& server, const Scenario& scenario, RequestLog log) {
  // The scenario is captured by reference only for use during this call; the handler returned
  // below holds its own copy of the overlay.
  auto with_scenario = [&scenario](const std::string& path, Handler usual) -> Handler {
    auto found = scenario.find(path);
    if (found == scenario.end()) return usual;
    return [usual = std::move(usual), overlay = found->second](const RecordedRequest& request) {
      return overlay.applied_to(usual(request));
    };
  };
  for (const auto& tool : tools::tool_definitions()) {
    std::string path(tool.endpoint_path);
    // The handler keeps this pointer, so the catalogue entry must outlive the server's use of it.
    const tools::ToolDefinition* definition = &tool;
    Handler usual = [definition](const RecordedRequest& request) {
      return stand_in_reply(*definition, request);
    };
    server.set_handler(path, logged(with_scenario(path, std::move(usual)), log));
  }
  for (const auto& [path, overlay] : scenario) {
    // Tool paths got their overlay in the loop above; here it would be laid over a 404 instead of
    // the tool's answer.
    if (is_tool_endpoint(path)) continue;
    server.set_handler(path, logged(with_scenario(path, not_found), log));
  }
  server.set_default_handler(logged(not_found, log));
}

Result<std::string> default_data_folder() {
  auto appdata = platform::environment_variable("APPDATA");
  auto home = platform::environment_variable("HOME");
  // An unset variable is passed as null. With HOME=/home/u the path ends in "/mcp-port", and
  // cutting those 8 + 1 characters below leaves the folder.
  auto port_file =
      backend::port_file_path(appdata ? appdata->c_str() : nullptr, home ? home->c_str() : nullptr);
  if (!port_file) {
    return fail("Cannot determine data directory: set HOME or APPDATA, or give --data-dir");
  }
  // The bridge's path ends in the folder separator and the file name.
  return port_file->substr(0, port_file->size() - port_file_name.size() - 1);
}

Result<std::string> write_port_file(const std::string& data_folder, std::uint16_t port) {
  if (!data_folder.empty()) {
    auto made = platform::make_folders(data_folder);
    if (!made.ok()) return std::move(made).failure();
  }
  std::string path = data_folder;
  platform::join_path(path, port_file_name);
  // A stale file left by a crashed run is simply replaced.
  auto written = platform::replace_file(path, std::to_string(port) + "\n");
  if (!written.ok()) return std::move(written).failure();
  return path;
}

// Nothing is reported: a file that cannot be read or holds no port is left alone. If this run used
// 5000 and the file now says 5001, it stays.
void remove_port_file(const std::string& port_file, std::uint16_t port) {
  auto content = platform::read_regular_file(port_file, 64);
  if (!content.ok()) return;
  auto found = backend::parse_port(content.value());
  if (found.ok() && found.value() == port) platform::remove_file(port_file);
}

}  // namespace tessor::sim
