// The MCP method table: which decoded request gets which answer.
#pragma once

#include <optional>

#include "backend/backend_port.h"
#include "backend/http/watch.h"
#include "json/rpc.h"

namespace tessor::mcp {

// Returns the response to write, or nothing for the notifications that are not answered.
// `port` is the local application's port, handed to tool calls.
// `watch`, when given, is watched while a tool call waits for the application.
std::optional<json::ResponseRecord> dispatch_request(const json::JsonRpcRequest& request,
                                                     backend::BackendPort& port,
                                                     backend::http::Watch* watch = nullptr);

json::Document initialize_result();

}  // namespace tessor::mcp
