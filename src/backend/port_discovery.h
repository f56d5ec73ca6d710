// Finding the local application's port at start-up: the data folder from APPDATA or HOME, the
// port file `mcp-port` in it, and its content as a decimal port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::backend {

// Reads APPDATA/HOME and the port file. Failure texts are the ones shown on standard error.
Result<std::uint16_t> find_backend_port();

// The port file that find_backend_port reads now: port_file_path of APPDATA and HOME as this
// process has them.
std::optional<std::string> backend_port_file_path();

// The pieces, apart from the process environment and the file system, for tests.
// Returns nullopt when neither variable holds a usable value.
std::optional<std::string> port_file_path(const char* appdata, const char* home);
// Parses port-file text (white space around it allowed); failure texts are the bare
// number-parser texts.
Result<std::uint16_t> parse_port(std::string_view text);

}  // namespace tessor::backend
