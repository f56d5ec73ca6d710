// The MCP method table. The bridge offers tools and nothing else; it keeps no handshake state,
// so every method is served at any time.
#include "mcp/dispatch.h"

#include <string>
#include <string_view>

#include "json/writer.h"
#include "tools/catalogue.h"
#include "tools/tool_calls.h"

namespace tessor::mcp {

json::Document initialize_result() {
  json::Document result;
  json::Value server_info = result.object(
      {{"name", result.string("tessor-terminal")}, {"version", result.string("1.0.0")}});
  json::Value capabilities = result.object({{"tools", result.object({})}});
  result.set_root(result.object({{"capabilities", capabilities},
                                 {"protocolVersion", result.string("2024-11-05")},
                                 {"serverInfo", server_info}}));
  return result;
}

std::optional<json::ResponseRecord> dispatch_request(const json::JsonRpcRequest& request,
                                                     tools::Application& application,
                                                     platform::Watch* watch) {
  const std::string_view method = request.method;
  if (method == "initialize") {
    // The same bytes for every request but the id: written once, on first use.
    static const std::string initialize_text = json::to_compact_text(initialize_result().root());
    return json::result_response(request.id, std::string_view(initialize_text));
  }
  if (method == "tools/list") return tools::tools_list_response(request.id);
  if (method == "tools/call") {
    return tools::tools_call_response(request.id, request.params, application, watch);
  }
  if (method == "notifications/initialized" || method == "notifications/cancelled") {
    return std::nullopt;
  }
  // Hosts ping on connect and as a keep-alive, and drop a server that does not answer it.
  if (method == "ping") return json::result_response(request.id, std::string_view("{}"));
  // The name is repeated, cut so that the answer stays within the host's line: a longer line
  // would cost the whole connection.
  return json::error_response_within(request.id, json::method_not_found_code,
                                     "Method not found: " + request.method,
                                     tools::response_line_limit);
}

}  // namespace tessor::mcp
