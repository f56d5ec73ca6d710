// tessor-mcp-bridge: an MCP server on standard input/output that forwards tool calls to the
// Tessor desktop application's loopback API.
#include <csignal>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "backend/port_discovery.h"
#include "mcp/message_loop.h"

int main() {
  // A client that closes its end must not kill the bridge: writes then fail and are ignored.
  std::signal(SIGPIPE, SIG_IGN);

  auto port = tessor::backend::find_backend_port();
  if (!port) {
    std::string line = "tessor-mcp-bridge: " + port.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  tessor::mcp::run_message_loop(STDIN_FILENO, STDOUT_FILENO, port.value());
  return 0;
}
