// "tools/call": route a tool by name to the local application and shape the reply into an MCP
// text or image result.
#pragma once

#include <optional>

#include "backend/backend_port.h"
#include "backend/http/watch.h"
#include "base/result.h"
#include "json/rpc.h"

namespace tessor::tools {

// Success carries the complete MCP result object as its root; failure the text sent with code
// -32000. The call reaches the application at `port`, which it follows when the application
// has moved.
Result<json::Document> call_tool(const json::Value& params, backend::BackendPort& port);

// The response to write, or nothing when the exchange was given up through `watch` (the client
// cancelled the call and expects no answer).
std::optional<json::ResponseRecord> tools_call_response(const json::Value& id,
                                                        const json::Value& params,
                                                        backend::BackendPort& port,
                                                        backend::http::Watch* watch = nullptr);

}  // namespace tessor::tools
