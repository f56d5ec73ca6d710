// The texts of --version and --help, and the choice among the options.
#include "cli/options.h"

#include <algorithm>

#include "backend/port_discovery.h"
#include "base/version.h"

namespace tessor::cli {

Mode chosen_mode(std::span<const std::string_view> arguments) {
  auto given = [&](std::string_view option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
  };
  if (given("--help")) return Mode::help;
  if (given("--version")) return Mode::version;
  if (given("--check")) return Mode::check;
  return Mode::serve;
}

std::string version_text() {
  std::string text = "tessor-mcp-bridge ";
  text += version;
  text += '\n';
  return text;
}

std::string help_text(const std::string* port_file) {
  // The rule with this system's separators: the variables' names stand for their values.
  const std::string under_appdata = *backend::port_file_path("APPDATA", nullptr);
  const std::string under_home = *backend::port_file_path(nullptr, "HOME");
  std::string text = version_text();
  text +=
      "An MCP server for the Tessor desktop application. An AI assistant's host starts it and\n"
      "speaks MCP (JSON-RPC 2.0, one message a line) on its standard input and output; each\n"
      "tool call goes to the Tessor application on this machine, which must be running.\n"
      "\n"
      "Port file: ";
  text += port_file != nullptr ? *port_file : "none: neither APPDATA nor HOME is set";
  text += "\n  " + under_appdata + " when APPDATA is set, else " + under_home +
          ":\n"
          "  the running application writes its port there. The bridge reads it at start-up, and\n"
          "  again when the application refuses a connection.\n"
          "\n";
  text +=
      "Environment:\n"
      "  APPDATA, HOME   where the port file is (above)\n"
      "  ALL_PROXY, HTTPS_PROXY, HTTP_PROXY (or in lower case), NO_PROXY\n"
      "                  a proxy for the calls to 127.0.0.1, unless NO_PROXY lists it\n"
      "\n"
      "Options:\n"
      "  --check         make one list_sessions call as a tool call would, and say how it went\n"
      "  --version       print the version\n"
      "  --help          print this text\n"
      "Any other argument is ignored. Without an option, the bridge serves standard input.\n";
  return text;
}

}  // namespace tessor::cli
