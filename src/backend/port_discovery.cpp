// Finding the local application's port: APPDATA first, then HOME, on every system; the port
// file is read once at start-up.
#include "backend/port_discovery.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "base/utf8.h"

namespace tessor::backend {
namespace {

void join_path(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
}

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Reads a whole file; the failure is the error text shown inside the unreadable-file message.
Result<std::string> read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::string content;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int code = errno;
      ::close(fd);
      return fail(os_error_text(code));
    }
  }
  ::close(fd);
  if (!is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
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

Result<std::uint16_t> find_backend_port() {
  auto path = port_file_path(std::getenv("APPDATA"), std::getenv("HOME"));
  if (!path) return fail("Cannot determine data directory");
  auto content = read_text_file(*path);
  if (!content) {
    return fail("Cannot read MCP port file at " + *path + ": " + content.error() +
                " \u2014 is Tessor running?");
  }
  auto port = parse_port(content.value());
  if (!port) return fail("Invalid port in MCP port file: " + port.error());
  return port;
}

}  // namespace tessor::backend
