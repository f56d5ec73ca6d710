// The step of a tool call that reaches the local application, as a replaceable function, so the
// routing and result shaping can be exercised without a network. The program itself always goes
// through backend::call_backend.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"
#include "json/rpc.h"
#include "json/value.h"

namespace tessor::tools {

// Posts `body` to the endpoint `path`; success carries the reply's data, failure the text for
// the client.
using ToolBackend = std::function<Result<json::Value>(std::string_view path, json::Value body)>;

// call_tool and tools_call_response with the exchange supplied by the caller.
Result<json::Value> call_tool(json::Value params, const ToolBackend& backend);
json::ResponseRecord tools_call_response(json::Value id, json::Value params,
                                         const ToolBackend& backend);

}  // namespace tessor::tools
