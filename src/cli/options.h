// The command line, for a person at a terminal: --version, --help and --check are answered, and
// every other argument is ignored, as a host may pass arguments the bridge does not know.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tessor::cli {

enum class Mode { serve, version, help, check };

// --help before --version before --check, wherever each stands; serve when none is given.
Mode chosen_mode(std::span<const std::string_view> arguments);

// "tessor-mcp-bridge VERSION\n".
std::string version_text();

// What the program is, the port file it would read now (from `port_file`, the path that
// backend_port_file_path gives, or nothing) and the rule it follows, the environment it reads,
// and the options.
std::string help_text(const std::string* port_file);

}  // namespace tessor::cli
