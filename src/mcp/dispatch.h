// The MCP method table: which decoded request gets which answer.
#pragma once

#include <optional>

#include "json/rpc.h"
#include "platform/watch.h"
#include "tools/tool_calls.h"

namespace tessor::mcp {

// Returns the response to write, or nothing for the notifications that are not answered.
// Tool calls go to `application`; their waits go through `watch`, when given.
std::optional<json::ResponseRecord> dispatch_request(const json::JsonRpcRequest& request,
                                                     tools::Application& application,
                                                     platform::Watch* watch = nullptr);

json::Document initialize_result();

}  // namespace tessor::mcp
