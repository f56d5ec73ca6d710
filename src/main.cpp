// tessor-mcp-bridge: an MCP server on standard input/output that forwards tool calls to the
// Tessor desktop application's loopback API. A person may also ask it for its version, its
// usage, or a check that the application answers.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "backend/port_discovery.h"
#include "cli/check.h"
#include "cli/options.h"
#include "mcp/message_loop.h"
#include "platform/standard_streams.h"
#include "tools/application.h"

namespace {

void write_to(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The one line a failure leaves on standard error; the exit status.
int fail_with(const std::string& text) {
  write_to(stderr, "tessor-mcp-bridge: " + text + "\n");
  return 1;
}

int serve() {
  auto port = tessor::backend::find_backend_port();
  if (!port) return fail_with(port.error());
  // The port is the one value kept from call to call: it changes only when the application has
  // been restarted on another port.
  tessor::tools::ApplicationAtPort application(port.value());
  // Standard input is made ready to be waited on, but not read yet.
  tessor::platform::InputStream input(tessor::platform::standard_input);
  if (!input.setup_failure().empty()) return fail_with(input.setup_failure());
  tessor::mcp::ResponseWriter output(tessor::platform::standard_output);
  tessor::mcp::run_message_loop(input, output, application);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Bytes in and out as sent; a client that closes its end must not end the bridge: writes
  // then fail and are ignored.
  tessor::platform::prepare_standard_streams();

  std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (tessor::cli::chosen_mode(arguments)) {
    case tessor::cli::Mode::version:
      write_to(stdout, tessor::cli::version_text());
      return 0;
    case tessor::cli::Mode::help: {
      auto port_file = tessor::backend::backend_port_file_path();
      write_to(stdout, tessor::cli::help_text(port_file ? &*port_file : nullptr));
      return 0;
    }
    case tessor::cli::Mode::check: {
      tessor::cli::CheckOutcome outcome = tessor::cli::run_check();
      write_to(stdout, outcome.report);
      return outcome.failure.empty() ? 0 : fail_with(outcome.failure);
    }
    case tessor::cli::Mode::serve:
      break;
  }
  return serve();
}
