// Finding the local application's port: APPDATA first, then HOME, on every system. The port
// file is read at start-up, and again when the application refuses a connection
// (backend_port.cpp).
#include "backend/port_discovery.h"

#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tessor::backend {
namespace {

using platform::join_path;

// A port with white space around it needs a few dozen bytes; a longer file, or one that is not
// a regular file (a device, a FIFO), is not read on, so start-up neither fills memory nor waits.
constexpr std::size_t port_file_limit = 4096;

// The failure is the error text shown inside the unreadable-file message.
Result<std::string> read_port_file(const std::string& path) {
  auto content = platform::read_regular_file(path, port_file_limit);
  if (!content) return content;
  if (!is_valid_utf8(content.value())) return fail("stream did not contain valid UTF-8");
  return content;
}

// A variable that is absent or not valid Unicode counts as having no value.
const char* usable(const char* value) {
  return value != nullptr && is_valid_utf8(value) ? value : nullptr;
}

}  // namespace

std::optional<std::string> port_file_path(const char* appdata, const char* home) {
  std::string path;
  if ((appdata = usable(appdata)) != nullptr) {
    path = appdata;
    join_path(path, "Tessor");
  } else if ((home = usable(home)) != nullptr) {
    path = home;
    join_path(path, ".local");
    join_path(path, "share");
    join_path(path, "tessor");
  } else {
    return std::nullopt;
  }
  join_path(path, "mcp-port");
  return path;
}

Result<std::uint16_t> parse_port(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (text == "+" || text == "-") return fail("invalid digit found in string");
  if (text.front() == '+') text.remove_prefix(1);
  std::uint32_t value = 0;
  // Left to right: the first problem met decides the failure.
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> backend_port_file_path() {
  auto appdata = platform::environment_variable("APPDATA");
  auto home = platform::environment_variable("HOME");
  return port_file_path(appdata ? appdata->c_str() : nullptr, home ? home->c_str() : nullptr);
}

Result<std::uint16_t> find_backend_port() {
  auto path = backend_port_file_path();
  if (!path) return fail("Cannot determine data directory");
  auto content = read_port_file(*path);
  if (!content) {
    return fail("Cannot read MCP port file at " + *path + ": " + content.error() +
                " \u2014 is Tessor running?");
  }
  auto port = parse_port(content.value());
  if (!port) return fail("Invalid port in MCP port file: " + port.error());
  return port;
}

}  // namespace tessor::backend
