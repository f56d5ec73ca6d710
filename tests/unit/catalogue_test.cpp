// The tool catalogue: the announced entries byte for byte, the shape rules every entry keeps,
// and the "tools/list" response around them.
#include "tools/catalogue.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/rpc.h"
#include "json/writer.h"
#include "mcp/dispatch.h"
#include "tools/application.h"

namespace tessor::tools {
namespace {

// Reports unparsable input as a non-fatal failure and hands back an empty document, so the calling
// test keeps running. EXPECT is required here because gtest's ASSERT macros only work in functions
// that return void.
json::Document parse(std::string_view text) {
  auto document = json::parse_value(text);
  EXPECT_TRUE(document.ok()) << "test input does not parse: " << text;
  return document.ok() ? std::move(document).value() : json::Document();
}

// A freshly built result and its `tools` array, which lives as long as this object.
class ListedTools {
 public:
  // The result is built once, here; repeated calls to tools() then look into the same document
  // instead of building another.
  ListedTools() : result_(tools_list_result()) {}

  // Yields an empty view when the result is not an object or `tools` is missing or not an array.
  // That path records no failure itself: callers notice it through a wrong entry count or a tool
  // that is not found. The view points into result_, so keep the ListedTools in a named variable
  // for as long as the view or its entries are used.
  json::ArrayView tools() const {
    const json::Value& result = result_.root();
    if (!result.is_object()) return {};
    EXPECT_EQ(result.as_object().size(), 1u) << "result holds more than `tools`";
    const json::Value* tools = result.as_object().find("tools");
    if (tools == nullptr || !tools->is_array()) return {};
    return tools->as_array();
  }

 private:
  json::Document result_;
};

// Linear search by exact name. Entries without a string `name` are passed over, and with
// duplicates the first one wins. The returned pointer refers to an element behind the view, so it
// is valid only while the owning document lives; null means the tool is not listed.
const json::Value* listed_tool(json::ArrayView tools, std::string_view name) {
  for (const json::Value& entry : tools) {
    const json::Value* entry_name = json::get_member(entry, "name");
    if (entry_name != nullptr && entry_name->is_string() && entry_name->as_string() == name) {
      return &entry;
    }
  }
  return nullptr;
}

// Pins the compact text of selected entries along two paths: as found in the full list, and as
// built alone by tool_entry(). In the expected text object members stand in sorted order
// (`description`, `inputSchema`, `name`), while arrays keep their own order, as in docker_action's
// `session_id`, `action`, `target`.
TEST(ToolCatalogue, EntriesAreWrittenExactly) {
  struct Row {
    std::string_view name;
    std::string_view compact;
  };
  // The rows cover different shapes: an array property with `items` (port_scan), properties but no
  // `required` (generate_password) and an empty `properties` object (list_sessions). The raw
  // strings need the `j` delimiter because some texts contain a parenthesis followed by a quote,
  // as after "for password auth", which would end a plain raw string early.
  const Row rows[] = {
      {"ping",
       R"j({"description":"Ping a host through an SSH session","inputSchema":{"properties":)j"
       R"j({"session_id":{"type":"string"},"target":{"type":"string"}},)j"
       R"j("required":["session_id","target"],"type":"object"},"name":"ping"})j"},
      {"docker_action",
       R"j({"description":"Perform a Docker action: start, stop, restart, remove, logs, )j"
       R"j(builder-prune, system-prune","inputSchema":{"properties":{"action":{"description":)j"
       R"j("start|stop|restart|remove|logs|builder-prune|system-prune","type":"string"},)j"
       R"j("session_id":{"type":"string"},"target":{"description":"Container name (not needed )j"
       R"j(for prune actions)","type":"string"}},"required":["session_id","action","target"],)j"
       R"j("type":"object"},"name":"docker_action"})j"},
      {"port_scan",
       R"j({"description":"Scan TCP ports on a target host through an SSH session",)j"
       R"j("inputSchema":{"properties":{"ports":{"description":"Specific ports. Omit for quick )j"
       R"j(scan of 24 common ports.","items":{"type":"number"},"type":"array"},)j"
       R"j("session_id":{"type":"string"},"target":{"type":"string"}},)j"
       R"j("required":["session_id","target"],"type":"object"},"name":"port_scan"})j"},
      {"ssh_connect",
       R"j({"description":"Open a new SSH connection through Tessor. Returns the session ID for )j"
       R"j(use with other tools.","inputSchema":{"properties":{"hostname":{"type":"string"},)j"
       R"j("password":{"description":"Password (for password auth)","type":"string"},)j"
       R"j("port":{"description":"Default: 22","type":"number"},"private_key_path":)j"
       R"j({"description":"Path to SSH private key file on the local machine","type":"string"},)j"
       R"j("username":{"type":"string"}},"required":["hostname","username"],"type":"object"},)j"
       R"j("name":"ssh_connect"})j"},
      {"list_sessions",
       R"j({"description":"List all active Tessor sessions (SSH, RDP, PTY) with connection )j"
       R"j(details","inputSchema":{"properties":{},"type":"object"},"name":"list_sessions"})j"},
      {"generate_password",
       R"j({"description":"Generate a cryptographically secure random password","inputSchema":)j"
       R"j({"properties":{"digits":{"type":"boolean"},"length":{"type":"number"},"lowercase":)j"
       R"j({"type":"boolean"},"symbols":{"type":"boolean"},"uppercase":{"type":"boolean"}},)j"
       R"j("type":"object"},"name":"generate_password"})j"},
  };
  const ListedTools listed;
  for (const Row& row : rows) {
    const json::Value* entry = listed_tool(listed.tools(), row.name);
    // Fatal, since the next check dereferences the pointer; the remaining rows are then not
    // compared.
    ASSERT_NE(entry, nullptr) << row.name << " is not listed";
    EXPECT_EQ(json::to_compact_text(*entry), row.compact) << row.name;
    // The entry built on its own, into a document of the caller's, is the same.
    const ToolDefinition* tool = find_tool(row.name);
    ASSERT_NE(tool, nullptr) << row.name;
    json::Document document;
    EXPECT_EQ(json::to_compact_text(tool_entry(document, *tool)), row.compact) << row.name;
  }
}

// Walks over the whole list once, checking the shape of each entry and gathering totals that are
// compared after the loop. Adding, removing or reshaping a tool therefore means updating the
// totals as well as the lists of names.
TEST(ToolCatalogue, EntriesKeepTheSchemaRules) {
  const ListedTools listed;
  const json::ArrayView tools = listed.tools();
  // Fatal, so a wrong or empty list stops here instead of also failing each of the totals below.
  ASSERT_EQ(tools.size(), 31u);

  std::set<std::string> names;
  std::map<std::string, int> property_types;
  int properties = 0;
  int property_descriptions = 0;
  int session_id_first = 0;
  std::vector<std::string> without_session_id;
  std::vector<std::string> without_required;

  for (const json::Value& entry : tools) {
    ASSERT_TRUE(entry.is_object());
    // Exactly three members here, plus the presence of `name`, `description` and `inputSchema`
    // checked below, leaves no room for any further key.
    ASSERT_EQ(entry.as_object().size(), 3u) << json::to_compact_text(entry);
    const json::Value* name = json::get_member(entry, "name");
    const json::Value* description = json::get_member(entry, "description");
    const json::Value* schema = json::get_member(entry, "inputSchema");
    ASSERT_TRUE(name && name->is_string() && description && description->is_string() && schema)
        << json::to_compact_text(entry);
    const std::string tool(name->as_string());
    // Adds the tool name to each failure message for the rest of this iteration, so the checks
    // below need not repeat it.
    SCOPED_TRACE(tool);

    EXPECT_TRUE(names.insert(tool).second) << "listed twice";
    // The bounds are the lengths of the current extremes: "ping" has 4 characters and
    // "terminal_screenshot" has 19. A shorter or longer name needs a new bound.
    EXPECT_GE(tool.size(), 4u);
    EXPECT_LE(tool.size(), 19u);
    // Digits and hyphens fail as well as capitals. The cast matters because std::islower is
    // undefined for negative values, which a plain char above 0x7F may have.
    for (char c : tool) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || c == '_');
    EXPECT_FALSE(description->as_string().empty());

    const json::Value* type = json::get_member(*schema, "type");
    const json::Value* props = json::get_member(*schema, "properties");
    const json::Value* required = json::get_member(*schema, "required");
    ASSERT_TRUE(type && type->is_string() && props && props->is_object());
    EXPECT_EQ(type->as_string(), "object");
    // `type` and `properties` are always there and `required` is optional, so the size must be 3
    // or 2; anything else means an unexpected schema key.
    EXPECT_EQ(schema->as_object().size(), required != nullptr ? 3u : 2u);

    for (const json::Member& property : props->as_object()) {
      ++properties;
      ASSERT_TRUE(property.value.is_object());
      const json::Value* property_type = json::get_member(property.value, "type");
      ASSERT_TRUE(property_type && property_type->is_string()) << property.name;
      ++property_types[std::string(property_type->as_string())];
      // Counts the keys this test knows, starting with `type`, and compares the count with the
      // object's real size at the end of the loop. The `ports` property of port_scan reaches 3
      // (`type`, `description`, `items`), while a bare `session_id` stays at 1. A key not handled
      // here, such as `enum`, makes the sizes differ.
      std::size_t members = 1;
      if (const json::Value* text = json::get_member(property.value, "description")) {
        ++members;
        ++property_descriptions;
        EXPECT_TRUE(text->is_string() && !text->as_string().empty()) << property.name;
      }
      // `items` and the type "array" must come together: this branch rejects `items` on another
      // type, the other one rejects an array without it. Only arrays of numbers are accepted.
      if (const json::Value* items = json::get_member(property.value, "items")) {
        ++members;
        EXPECT_EQ(property_type->as_string(), "array") << property.name;
        EXPECT_EQ(json::to_compact_text(*items), R"({"type":"number"})") << property.name;
      } else {
        EXPECT_NE(property_type->as_string(), "array") << property.name << " has no items";
      }
      EXPECT_EQ(property.value.as_object().size(), members) << property.name;
    }

    const json::Value* session_id = props->as_object().find("session_id");
    if (session_id == nullptr) {
      without_session_id.push_back(tool);
    } else {
      // The dereference relies on the property loop above, which has already asserted that each
      // property has a string `type`.
      EXPECT_EQ(json::get_member(*session_id, "type")->as_string(), "string");
    }

    // A missing `required` is legal but noted by name, and the entry skips the checks below. A
    // tool that has `session_id` but no `required` would therefore lower session_id_first.
    if (required == nullptr) {
      without_required.push_back(tool);
      continue;
    }
    ASSERT_TRUE(required->is_array());
    EXPECT_FALSE(required->as_array().empty()) << "an empty `required` is never written";
    std::set<std::string> required_names;
    for (const json::Value& required_name : required->as_array()) {
      ASSERT_TRUE(required_name.is_string());
      // A required name must also be declared under `properties`, or a client could not know what
      // to send for it.
      EXPECT_NE(props->as_object().find(required_name.as_string()), nullptr)
          << required_name.as_string() << " is required but not a property";
      // The insertion reports false for a name already in the set, so a duplicate in `required`
      // fails.
      EXPECT_TRUE(required_names.emplace(required_name.as_string()).second);
    }
    if (session_id != nullptr && required->as_array().front().as_string() == "session_id") {
      ++session_id_first;
    }
  }

  // The counts by type below add up to this total: 1 + 5 + 6 + 59 = 71.
  EXPECT_EQ(properties, 71);
  EXPECT_EQ(property_types, (std::map<std::string, int>{
                                {"array", 1}, {"boolean", 5}, {"number", 6}, {"string", 59}}));
  EXPECT_EQ(property_descriptions, 31);
  // 26 tools counted here and the 5 without `session_id` make up all 31, so a tool that takes a
  // session also requires it, and names it first.
  EXPECT_EQ(session_id_first, 26);
  // Compared as a vector, so the names must also appear in catalogue order.
  EXPECT_EQ(without_session_id,
            (std::vector<std::string>{"subnet_calc", "generate_ssh_key", "generate_password",
                                      "ssh_connect", "list_sessions"}));
  EXPECT_EQ(without_required, (std::vector<std::string>{"generate_password", "list_sessions"}));
}

// Vector equality catches a missing, extra or moved tool alike, so a new tool must be entered here
// at its exact position.
TEST(ToolCatalogue, ToolsAreListedInCatalogueOrder) {
  const std::vector<std::string> expected = {"terminal_type",
                                             "terminal_read",
                                             "terminal_execute",
                                             "terminal_screenshot",
                                             "sftp_list",
                                             "sftp_read",
                                             "sftp_write",
                                             "network_scan",
                                             "port_scan",
                                             "ping",
                                             "traceroute",
                                             "dns_lookup",
                                             "whois",
                                             "wake_on_lan",
                                             "bandwidth_test",
                                             "subnet_calc",
                                             "generate_ssh_key",
                                             "generate_password",
                                             "docker_ps",
                                             "docker_action",
                                             "docker_exec",
                                             "service_status",
                                             "process_list",
                                             "git_status",
                                             "git_pull",
                                             "git_log",
                                             "rdp_click",
                                             "rdp_type",
                                             "rdp_clipboard",
                                             "ssh_connect",
                                             "list_sessions"};
  std::vector<std::string> listed;
  // A named object, because a temporary in the range expression could be destroyed before the loop
  // reads the view.
  const ListedTools built;
  for (const json::Value& entry : built.tools()) {
    listed.push_back(std::string(json::get_member(entry, "name")->as_string()));
  }
  EXPECT_EQ(listed, expected);

  // The routing rows are the same rows, looked up by exact bytes only.
  for (const std::string& name : expected) {
    const ToolDefinition* tool = find_tool(name);
    ASSERT_NE(tool, nullptr) << name;
    EXPECT_EQ(tool->name, name);
  }
  // Covers the empty name, other letter case, surrounding spaces, a prefix and a longer name: the
  // lookup must neither trim, fold case nor match partially.
  for (std::string_view near_miss : {"", "Ping", "ping ", " ping", "pin", "pingg", "PING"}) {
    EXPECT_EQ(find_tool(near_miss), nullptr) << '"' << near_miss << '"';
  }
  // The explicit length of 5 keeps the NUL in the view. Without it the view would end at the NUL
  // and equal "ping", which is found.
  EXPECT_EQ(find_tool(std::string_view("ping\0", 5)), nullptr);
}

// Splits one reference response into the part up to the id and the part after it, then expects
// other ids to change nothing but the id's own text.
TEST(ToolsListResponse, CarriesTheRequestIdAroundTheSameCatalogue) {
  const std::string reference = json::to_compact_text(tools_list_response(parse("7").root()));
  // The envelope is written as `jsonrpc`, `id`, `result`, not in sorted order; the first entry
  // inside it starts with `description`.
  const std::string prefix = R"({"jsonrpc":"2.0","id":7,"result":{"tools":[{"description":)";
  ASSERT_EQ(reference.compare(0, prefix.size(), prefix), 0) << reference.substr(0, 100);
  const std::string suffix = R"(,"name":"list_sessions"}]}})";
  // The subtraction cannot wrap: the prefix check above has already shown the text to be at least
  // 58 bytes long, and the suffix has 27.
  ASSERT_EQ(reference.compare(reference.size() - suffix.size(), suffix.size(), suffix), 0)
      << reference.substr(reference.size() - 100);
  // Drops the first 23 bytes, up to and including the id 7, so the rest starts with the comma
  // before `result`.
  const std::string after_id =
      reference.substr(std::string_view(R"({"jsonrpc":"2.0","id":7)").size());

  struct Row {
    std::string_view id;
    std::string_view written;
  };
  // Ids of any JSON kind are echoed, but as parsed values and not as source text: 1e2 comes back
  // as 100.0, and the object's members come back sorted, `a` before `b`.
  const Row rows[] = {
      {"7", "7"},
      {"-3", "-3"},
      {"1e2", "100.0"},
      {R"("abc")", R"("abc")"},
      {"null", "null"},
      {"[]", "[]"},
      {R"({"b":1,"a":[true]})", R"({"a":[true],"b":1})"},
  };
  for (const Row& row : rows) {
    const std::string text = json::to_compact_text(tools_list_response(parse(row.id).root()));
    EXPECT_EQ(text, R"({"jsonrpc":"2.0","id":)" + std::string(row.written) + after_id)
        << "id " << row.id;
    // The text written once is the text of the result built afresh.
    EXPECT_EQ(text, json::to_compact_text(
                        json::result_response(parse(row.id).root(), tools_list_result().root())))
        << "id " << row.id;
  }
}

TEST(ToolsListResponse, IgnoresTheRequestParams) {
  const std::string expected = json::to_compact_text(tools_list_response(parse(R"("x")").root()));
  const std::string_view lines[] = {
      R"({"jsonrpc":"2.0","id":"x","method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":"x","method":"tools/list","params":null})",
      R"({"jsonrpc":"2.0","id":"x","method":"tools/list","params":{}})",
      R"({"jsonrpc":"2.0","id":"x","method":"tools/list","params":{"cursor":"page-2"}})",
      R"({"jsonrpc":"2.0","id":"x","method":"tools/list","params":[1,{"a":null}]})",
      R"({"jsonrpc":"2.0","id":"x","method":"tools/list","params":"all"})",
      R"({"jsonrpc":"2.0","id":"x","method":"tools/list","params":-4.5})",
  };
  for (std::string_view line : lines) {
    auto request = json::parse_request(line);
    ASSERT_TRUE(request.ok()) << line << ": " << request.error();
    // Port 1: nothing listens there, and the catalogue must not need the application.
    tools::ApplicationAtPort port(1);
    auto response = mcp::dispatch_request(request.value(), port);
    ASSERT_TRUE(response.has_value()) << line;
    EXPECT_EQ(json::to_compact_text(*response), expected) << line;
  }
}

}  // namespace
}  // namespace tessor::tools
