// tessor-mcp-bridge: an MCP server on standard input/output that forwards tool calls to the
// Tessor desktop application's loopback API.
#include <cstdio>
#include <string>

#include "backend/port_discovery.h"
#include "mcp/message_loop.h"
#include "platform/standard_streams.h"
#include "tools/application.h"

namespace {

// The one line a start-up failure leaves on standard error; the exit status.
int fail_to_start(const std::string& text) {
  std::string line = "tessor-mcp-bridge: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace

int main() {
  // Bytes in and out as sent; a client that closes its end must not end the bridge: writes
  // then fail and are ignored.
  tessor::platform::prepare_standard_streams();

  auto port = tessor::backend::find_backend_port();
  if (!port) return fail_to_start(port.error());
  // The port is the one value kept from call to call: it changes only when the application has
  // been restarted on another port.
  tessor::tools::ApplicationAtPort application(port.value());
  // Standard input is made ready to be waited on, but not read yet.
  tessor::platform::InputStream input(tessor::platform::standard_input);
  if (!input.setup_failure().empty()) return fail_to_start(input.setup_failure());
  tessor::mcp::ResponseWriter output(tessor::platform::standard_output);
  tessor::mcp::run_message_loop(input, output, application);
  return 0;
}
