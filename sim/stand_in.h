// The stand-in for the local application: its endpoints (one per catalogue tool, routed from
// the bridge's own catalogue table) installed on a scripted server, and its port file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "scenario.h"
#include "scripted_server.h"
#include "tools/catalogue.h"

namespace tessor::sim {

// Receives one line per request answered (method, path, status; never the arguments).
using RequestLog = std::function<void(std::string_view line)>;

// Installs a handler for every catalogue endpoint, for every scenario path and for unknown
// paths (404 with an envelope).
void install_stand_in(ScriptedServer& server, const Scenario& scenario, RequestLog log = {});

// The reply envelope the stand-in gives for one tool call, before any scenario applies.
ScriptedReply stand_in_reply(const tools::ToolDefinition& tool, const RecordedRequest& request);

// The data folder the bridge looks in: APPDATA/Tessor, else HOME/.local/share/tessor.
Result<std::string> default_data_folder();

// Creates the folder (and its parents) if needed and replaces `mcp-port` in it atomically, so
// a bridge starting meanwhile never reads a half-written file. Returns the file's path.
Result<std::string> write_port_file(const std::string& data_folder, std::uint16_t port);
// Removes the port file unless another instance has since written its own port into it.
void remove_port_file(const std::string& port_file, std::uint16_t port);

}  // namespace tessor::sim
