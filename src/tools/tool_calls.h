// "tools/call": route a tool by name to the local application and shape the reply into an MCP
// text or image result.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "json/rpc.h"
#include "json/value.h"
#include "platform/watch.h"

namespace tessor::tools {

// The longest response line a host takes, its line feed included. The official TypeScript MCP
// SDK's stdio client, which most hosts run, keeps at most this much of a message it has not read
// yet and closes the connection when one is longer. No model can use a tool result of that size:
// the hosts cut results far below it.
inline constexpr std::size_t response_line_limit = 10'485'760;

// Where tool calls go: the local application, reached at the port kept from call to call (see
// application.h for the one the program uses). One exchange posts `body` to the endpoint `path`;
// success carries a document whose root is the reply's data, failure the text for the client.
// Its waits go through `watch` when given; an exchange given up there fails with
// FailureKind::abandoned.
class Application {
 public:
  virtual ~Application() = default;
  virtual Result<json::Document> exchange(std::string_view path, const json::Value& body,
                                          platform::Watch* watch) = 0;
};

// Success carries the complete MCP result object as its root; failure the text sent with code
// -32000. A result longer than response_line_limit by itself is refused: no response could carry
// it.
Result<json::Document> call_tool(const json::Value& params, Application& application);

// The answer to a tools/call request: its result, or -32000 with the failure's text. An answer,
// result or error, whose response line would be longer than response_line_limit is answered with
// the size that line would have had instead (but for an error whose id alone is that long: it is
// left as it is, for the writer to answer without the id). Nothing when the exchange was given
// up through `watch` (the
// client cancelled the call and expects no answer).
std::optional<json::ResponseRecord> tools_call_response(const json::Value& id,
                                                        const json::Value& params,
                                                        Application& application,
                                                        platform::Watch* watch = nullptr);

}  // namespace tessor::tools
