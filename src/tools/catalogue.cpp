// The 31 tools announced by "tools/list" and routed by "tools/call", one row each: schema for the
// assistant, endpoint of the local application, and the shape of the result.
#include "tools/catalogue.h"

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>

#include "json/writer.h"

namespace tessor::tools {
namespace {

constexpr ResultKind text = ResultKind::text;
constexpr ResultKind image = ResultKind::image;
// What a call posts: the request's arguments as they came, or always an empty object.
constexpr bool arguments = true;
constexpr bool empty_object = false;

// Rows in announcement order. Properties are listed in name order, as they are written;
// `required` keeps the order the assistant is shown. Every text is plain printable ASCII.
// clang-format off
constexpr ToolDefinition tool_table[] = {
  {"terminal_type",
   "Type text into a terminal session (like a human typing). Optionally presses Enter after. Use this to send messages or commands without output capture.",
   {{"press_enter", "boolean", "Whether to press Enter after typing (default: true)"},
    {"session_id", "string", "The session ID to type into"},
    {"text", "string", "The text to type"}},
   {"session_id", "text"},
   "/mcp/terminal/type", text, arguments},

  {"terminal_read",
   "Read recent terminal output from an active SSH or PTY session (ANSI codes stripped)",
   {{"lines", "number", "Number of recent lines to return (default: 50)"},
    {"session_id", "string", "The session ID to read from. Use list_sessions to find IDs."}},
   {"session_id"},
   "/mcp/terminal/read", text, arguments},

  {"terminal_execute",
   "Execute a command in an active SSH session and return the output",
   {{"command", "string", "The command to run"},
    {"session_id", "string", "The SSH session ID to execute in"},
    {"timeout_ms", "number", "Max wait time in ms (default: 5000)"}},
   {"session_id", "command"},
   "/mcp/terminal/execute", text, arguments},

  {"terminal_screenshot",
   "Capture a screenshot of an active RDP session as a base64-encoded PNG image for visual analysis",
   {{"session_id", "string", "The RDP session ID to screenshot"}},
   {"session_id"},
   "/mcp/screenshot", image, arguments},

  {"sftp_list",
   "List files in a directory on a remote host via SFTP",
   {{"path", "string", "Remote directory path"},
    {"session_id", "string", "The SSH session ID"}},
   {"session_id", "path"},
   "/mcp/sftp/list", text, arguments},

  {"sftp_read",
   "Read a file from a remote host via SFTP",
   {{"path", "string", "Remote file path"},
    {"session_id", "string", "The SSH session ID"}},
   {"session_id", "path"},
   "/mcp/sftp/read", text, arguments},

  {"sftp_write",
   "Write content to a file on a remote host via SFTP",
   {{"content", "string", "File content to write"},
    {"path", "string", "Remote file path"},
    {"session_id", "string", "The SSH session ID"}},
   {"session_id", "path", "content"},
   "/mcp/sftp/write", text, arguments},

  {"network_scan",
   "Discover all devices on a remote network subnet via ARP + ping sweep",
   {{"session_id", "string"},
    {"subnet", "string", "First 3 octets, e.g. 192.168.1"}},
   {"session_id", "subnet"},
   "/mcp/tool/scan-network", text, arguments},

  {"port_scan",
   "Scan TCP ports on a target host through an SSH session",
   {{"ports", "array", "Specific ports. Omit for quick scan of 24 common ports.", "number"},
    {"session_id", "string"},
    {"target", "string"}},
   {"session_id", "target"},
   "/mcp/tool/scan-ports", text, arguments},

  {"ping",
   "Ping a host through an SSH session",
   {{"session_id", "string"},
    {"target", "string"}},
   {"session_id", "target"},
   "/mcp/tool/ping", text, arguments},

  {"traceroute",
   "Traceroute to a host through an SSH session",
   {{"session_id", "string"},
    {"target", "string"}},
   {"session_id", "target"},
   "/mcp/tool/traceroute", text, arguments},

  {"dns_lookup",
   "DNS lookup for a domain through an SSH session",
   {{"domain", "string"},
    {"record_type", "string", "A, AAAA, MX, NS, TXT, CNAME, SOA, SRV, PTR"},
    {"session_id", "string"}},
   {"session_id", "domain"},
   "/mcp/tool/dns", text, arguments},

  {"whois",
   "Whois lookup for a domain or IP through an SSH session",
   {{"session_id", "string"},
    {"target", "string"}},
   {"session_id", "target"},
   "/mcp/tool/whois", text, arguments},

  {"wake_on_lan",
   "Send Wake-on-LAN magic packet through an SSH session to wake a device",
   {{"mac_address", "string", "MAC address (AA:BB:CC:DD:EE:FF)"},
    {"session_id", "string"}},
   {"session_id", "mac_address"},
   "/mcp/tool/wol", text, arguments},

  {"bandwidth_test",
   "Run an internet speed test on a remote host through SSH",
   {{"session_id", "string"}},
   {"session_id"},
   "/mcp/tool/bandwidth", text, arguments},

  {"subnet_calc",
   "Calculate subnet details from CIDR notation (no SSH needed)",
   {{"cidr", "string", "e.g. 192.168.1.0/24"}},
   {"cidr"},
   "/mcp/tool/subnet", text, arguments},

  {"generate_ssh_key",
   "Generate an SSH key pair (ed25519 or RSA)",
   {{"comment", "string"},
    {"key_type", "string", "ed25519 or rsa"}},
   {"key_type"},
   "/mcp/tool/keygen", text, arguments},

  {"generate_password",
   "Generate a cryptographically secure random password",
   {{"digits", "boolean"},
    {"length", "number"},
    {"lowercase", "boolean"},
    {"symbols", "boolean"},
    {"uppercase", "boolean"}},
   {},
   "/mcp/tool/passgen", text, arguments},

  {"docker_ps",
   "List all Docker containers with status, image, and ports",
   {{"session_id", "string"}},
   {"session_id"},
   "/mcp/docker/ps", text, arguments},

  {"docker_action",
   "Perform a Docker action: start, stop, restart, remove, logs, builder-prune, system-prune",
   {{"action", "string", "start|stop|restart|remove|logs|builder-prune|system-prune"},
    {"session_id", "string"},
    {"target", "string", "Container name (not needed for prune actions)"}},
   {"session_id", "action", "target"},
   "/mcp/docker/action", text, arguments},

  {"docker_exec",
   "Execute a command inside a running Docker container",
   {{"command", "string"},
    {"container", "string"},
    {"session_id", "string"}},
   {"session_id", "container", "command"},
   "/mcp/docker/exec", text, arguments},

  {"service_status",
   "Check systemd service status on a remote host",
   {{"session_id", "string"},
    {"target", "string", "Service name"}},
   {"session_id", "target"},
   "/mcp/service/status", text, arguments},

  {"process_list",
   "List processes on a remote host (top CPU by default, or filter by name)",
   {{"session_id", "string"},
    {"target", "string", "Process name filter (empty for top 30 by CPU)"}},
   {"session_id", "target"},
   "/mcp/process/list", text, arguments},

  {"git_status",
   "Get git status of a remote repository",
   {{"path", "string", "Path to the git repo on the remote host"},
    {"session_id", "string"}},
   {"session_id", "path"},
   "/mcp/git/status", text, arguments},

  {"git_pull",
   "Pull latest changes on a remote repository",
   {{"path", "string"},
    {"session_id", "string"}},
   {"session_id", "path"},
   "/mcp/git/pull", text, arguments},

  {"git_log",
   "Show recent commits on a remote repository",
   {{"path", "string"},
    {"session_id", "string"}},
   {"session_id", "path"},
   "/mcp/git/log", text, arguments},

  {"rdp_click",
   "Click at a position in an RDP session (use terminal_screenshot first to see coordinates)",
   {{"button", "string", "left (default), right, or middle"},
    {"session_id", "string"},
    {"x", "number"},
    {"y", "number"}},
   {"session_id", "x", "y"},
   "/mcp/rdp/click", text, arguments},

  {"rdp_type",
   "Type text into an RDP session via clipboard paste",
   {{"session_id", "string"},
    {"text", "string"}},
   {"session_id", "text"},
   "/mcp/rdp/type", text, arguments},

  {"rdp_clipboard",
   "Set the clipboard content on a remote RDP session",
   {{"session_id", "string"},
    {"text", "string"}},
   {"session_id", "text"},
   "/mcp/rdp/clipboard", text, arguments},

  {"ssh_connect",
   "Open a new SSH connection through Tessor. Returns the session ID for use with other tools.",
   {{"hostname", "string"},
    {"password", "string", "Password (for password auth)"},
    {"port", "number", "Default: 22"},
    {"private_key_path", "string", "Path to SSH private key file on the local machine"},
    {"username", "string"}},
   {"hostname", "username"},
   "/mcp/ssh/connect", text, arguments},

  {"list_sessions",
   "List all active Tessor sessions (SSH, RDP, PTY) with connection details",
   {},
   {},
   "/mcp/sessions", text, empty_object},
};
// clang-format on

constexpr bool has_property(const ToolDefinition& tool, std::string_view name) {
  for (const PropertyDefinition& property : tool.properties) {
    if (property.name == name) return true;
  }
  return false;
}

// Guards against slips when the table is edited: names unique, properties in written order,
// every required name declared.
constexpr bool table_is_consistent() {
  for (std::size_t i = 0; i < std::size(tool_table); ++i) {
    const ToolDefinition& tool = tool_table[i];
    for (std::size_t j = 0; j < i; ++j) {
      if (tool_table[j].name == tool.name) return false;
    }
    for (std::size_t p = 1; p < tool.properties.size(); ++p) {
      if (!(tool.properties[p - 1].name < tool.properties[p].name)) return false;
    }
    for (std::string_view name : tool.required) {
      if (!has_property(tool, name)) return false;
    }
  }
  return true;
}

static_assert(std::size(tool_table) == 31);
static_assert(table_is_consistent());

json::Value property_schema(json::Document& document, const PropertyDefinition& property) {
  json::ObjectBuilder schema(document);
  if (!property.description.empty()) {
    schema.insert("description", document.string(property.description));
  }
  if (!property.items_type.empty()) {
    schema.insert("items", document.object({{"type", document.string(property.items_type)}}));
  }
  schema.insert("type", document.string(property.type));
  return schema.finish();
}

json::Value input_schema(json::Document& document, const ToolDefinition& tool) {
  json::ObjectBuilder properties(document);
  for (const PropertyDefinition& property : tool.properties) {
    properties.insert(property.name, property_schema(document, property));
  }
  json::ObjectBuilder schema(document);
  schema.insert("properties", properties.finish());
  // Tools without required arguments announce no `required` member at all, not an empty one.
  if (!tool.required.empty()) {
    json::ArrayBuilder required(document);
    for (std::string_view name : tool.required) required.push_back(document.string(name));
    schema.insert("required", required.finish());
  }
  schema.insert("type", document.string("object"));
  return schema.finish();
}

}  // namespace

std::span<const ToolDefinition> tool_definitions() {
  return tool_table;
}

const ToolDefinition* find_tool(std::string_view name) {
  for (const ToolDefinition& tool : tool_table) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

json::Value tool_entry(json::Document& document, const ToolDefinition& tool) {
  return document.object({{"description", document.string(tool.description)},
                          {"inputSchema", input_schema(document, tool)},
                          {"name", document.string(tool.name)}});
}

json::Document tools_list_result() {
  json::Document result;
  json::ArrayBuilder tools(result);
  for (const ToolDefinition& tool : tool_table) tools.push_back(tool_entry(result, tool));
  result.set_root(result.object({{"tools", tools.finish()}}));
  return result;
}

json::ResponseRecord tools_list_response(const json::Value& id) {
  // The same bytes for every request but the id: written once, on first use.
  static const std::string result_text = json::to_compact_text(tools_list_result().root());
  return json::result_response(id, std::string_view(result_text));
}

}  // namespace tessor::tools
