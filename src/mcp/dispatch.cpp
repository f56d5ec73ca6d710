// The MCP method table. The bridge offers tools and nothing else; it keeps no handshake state,
// so every method is served at any time.
#include "mcp/dispatch.h"

#include <memory>
#include <string>
#include <string_view>

#include "json/writer.h"
#include "tools/catalogue.h"
#include "tools/tool_calls.h"

namespace tessor::mcp {

json::Value initialize_result() {
  json::Object capabilities;
  capabilities.insert("tools", json::Object());
  json::Object server_info;
  server_info.insert("name", "tessor-terminal");
  server_info.insert("version", "1.0.0");
  json::Object result;
  result.insert("capabilities", std::move(capabilities));
  result.insert("protocolVersion", "2024-11-05");
  result.insert("serverInfo", std::move(server_info));
  return result;
}

std::optional<json::ResponseRecord> dispatch_request(json::JsonRpcRequest request,
                                                     std::uint16_t port) {
  const std::string_view method = request.method;
  if (method == "initialize") {
    // The same bytes for every request but the id: written once, on first use.
    static const auto initialize_text =
        std::make_shared<const std::string>(json::to_compact_text(initialize_result()));
    return json::result_response(std::move(request.id), initialize_text);
  }
  if (method == "tools/list") return tools::tools_list_response(std::move(request.id));
  if (method == "tools/call") {
    return tools::tools_call_response(std::move(request.id), std::move(request.params), port);
  }
  if (method == "notifications/initialized" || method == "notifications/cancelled") {
    return std::nullopt;
  }
  // Hosts ping on connect and as a keep-alive, and drop a server that does not answer it.
  if (method == "ping") return json::result_response(std::move(request.id), json::Object());
  return json::error_response(std::move(request.id), json::method_not_found_code,
                              "Method not found: " + request.method);
}

}  // namespace tessor::mcp
