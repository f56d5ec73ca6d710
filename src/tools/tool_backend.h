// The step of a tool call that reaches the local application, as a replaceable function, so the
// routing and result shaping can be exercised without a network. The program itself always goes
// through backend::call_backend.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "json/rpc.h"
#include "json/value.h"
#include "tools/tool_calls.h"

namespace tessor::tools {

// Posts `body` to the endpoint `path`; success carries a document whose root is the reply's
// data, failure the text for the client.
using ToolBackend =
    std::function<Result<json::Document>(std::string_view path, const json::Value& body)>;

// call_tool and tools_call_response with the exchange supplied by the caller, and the longest
// response line passed on.
Result<json::Document> call_tool(const json::Value& params, const ToolBackend& backend,
                                 std::size_t line_limit = response_line_limit);
std::optional<json::ResponseRecord> tools_call_response(
    const json::Value& id, const json::Value& params, const ToolBackend& backend,
    std::size_t line_limit = response_line_limit);

}  // namespace tessor::tools
