// tessor-sim: a stand-in for the Tessor desktop application. Serves the application's loopback
// API on 127.0.0.1 and keeps its port file where the bridge looks, until asked to stop.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/standard_streams.h"
#include "platform/stop_requests.h"
#include "scenario.h"
#include "scripted_server.h"
#include "stand_in.h"

namespace {

// Returned for a bad command line and for a scenario file that does not load, so a script can tell
// a wrong call from a failure of the system underneath.
constexpr int usage_status = 2;
constexpr int runtime_failure_status = 1;

constexpr char usage[] =
    "Usage: tessor-sim [--port N] [--data-dir DIR] [--scenario FILE] [--quiet]\n"
    "\n"
    "A stand-in for the Tessor desktop application, for trying and testing tessor-mcp-bridge.\n"
    "It serves the application's loopback API on 127.0.0.1 and writes the port file mcp-port\n"
    "where the bridge looks for it: %APPDATA%\\Tessor (Windows) or $APPDATA/Tessor, else\n"
    "$HOME/.local/share/tessor.\n"
    "\n"
    "  --port N         listen on port N (default: a free port chosen by the system)\n"
    "  --data-dir DIR   write DIR/mcp-port instead\n"
    "  --scenario FILE  scripted replies per endpoint path (a JSON object; see the source of\n"
    "                   sim/scenario.h for the members of a reply)\n"
    "  --quiet          no line on standard error per request\n"
    "  --help           this text\n"
    "\n"
    "subnet_calc, generate_password, list_sessions and terminal_screenshot (session demo-rdp-1)\n"
    "give real answers; tools that need a remote host answer ok:false. It never runs commands.\n"
    "On start it prints two lines, \"port: N\" and \"data folder: DIR\". SIGINT or SIGTERM\n"
    "(Ctrl-C, Ctrl-Break or closing its console on Windows) stops it and removes its port file.\n";

// The defaults are what an empty command line means. Port 0 asks the system for a free port, and
// an unset `data_folder` makes main call default_data_folder().
struct Options {
  std::uint16_t port = 0;
  std::optional<std::string> data_folder;
  std::optional<std::string> scenario_file;
  bool quiet = false;
  bool help = false;
};

int usage_error(const std::string& message) {
  std::fprintf(stderr, "tessor-sim: %s\nTry 'tessor-sim --help'.\n", message.c_str());
  return usage_status;
}

// Fills `options`; returns an error text for a bad command line.
std::optional<std::string> parse_arguments(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    std::optional<std::string_view> inline_value;
    // Splits at the first '=', so "--data-dir=/tmp/a=b" gives the value "/tmp/a=b". Arguments that
    // do not start with "--" stay whole.
    if (auto equals = argument.find('='); argument.starts_with("--") && equals != argument.npos) {
      inline_value = argument.substr(equals + 1);
      argument = argument.substr(0, equals);
    }
    // Called just by the options that take a value, because taking it from the next argument also
    // advances `i`, and the loop must not see that argument again. An inline value wins, even an
    // empty one, so "--port=" reports an error instead of swallowing what follows.
    auto value = [&]() -> std::optional<std::string_view> {
      if (inline_value) return inline_value;
      if (i + 1 < argc) return std::string_view(argv[++i]);
      return std::nullopt;
    };
    if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--quiet") {
      options.quiet = true;
    } else if (argument == "--port") {
      auto text = value();
      if (!text) return "--port needs a number";
      // Parsed into a wider type than the port so that the range check sees the real number: 70000
      // is rejected here, while a direct cast to 16 bits would turn it into 4464. Comparing `end`
      // with the end of the text rejects trailing characters, as in "80x".
      unsigned port = 0;
      auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), port);
      if (text->empty() || error != std::errc() || end != text->data() + text->size() ||
          port > 65535) {
        std::string message = "--port needs a number from 0 to 65535, not '";
        message.append(*text).append("'");
        return message;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (argument == "--data-dir") {
      auto text = value();
      if (!text || text->empty()) return "--data-dir needs a folder";
      options.data_folder = std::string(*text);
    } else if (argument == "--scenario") {
      auto text = value();
      if (!text || text->empty()) return "--scenario needs a file";
      options.scenario_file = std::string(*text);
    } else {
      // Quotes argv[i] and not `argument`, which has lost its "=value" part by now. No value has
      // been taken on this path, so `i` still points at the argument in question.
      std::string message = "unknown argument '";
      message.append(argv[i]).append("'");
      return message;
    }
  }
  return std::nullopt;
}

}  // namespace

// Settles everything that can fail without a socket first (arguments, scenario, data folder), then
// starts the server, installs the replies, writes the port file and prints the two lines. A
// program that waits for the file or the lines therefore finds a server that is already listening.
// Shutdown runs the other way round.
int main(int argc, char** argv) {
  // "port: N" and "data folder: DIR" end in a bare line feed on every system.
  tessor::platform::prepare_standard_streams();
  Options options;
  if (auto error = parse_arguments(argc, argv, options)) return usage_error(*error);
  if (options.help) {
    std::fputs(usage, stdout);
    return 0;
  }

  tessor::sim::Scenario scenario;
  if (options.scenario_file) {
    auto loaded = tessor::sim::load_scenario(*options.scenario_file);
    if (!loaded.ok()) {
      std::fprintf(stderr, "tessor-sim: %s\n", loaded.error().c_str());
      return usage_status;
    }
    scenario = std::move(loaded).value();
  }

  std::string data_folder;
  if (options.data_folder) {
    data_folder = *options.data_folder;
  } else {
    auto folder = tessor::sim::default_data_folder();
    if (!folder.ok()) {
      std::fprintf(stderr, "tessor-sim: %s\n", folder.error().c_str());
      return runtime_failure_status;
    }
    data_folder = folder.value();
  }

  // Before the server starts its threads, so only the wait below receives stop requests.
  tessor::platform::catch_stop_requests();

  auto server = tessor::sim::ScriptedServer::start(options.port);
  if (!server.ok()) {
    std::fprintf(stderr, "tessor-sim: %s\n", server.error().c_str());
    return runtime_failure_status;
  }
  // Stays empty with --quiet; otherwise it writes one prefixed line to standard error.
  tessor::sim::RequestLog log;
  if (!options.quiet) {
    log = [](std::string_view line) {
      // A string_view need not end in a null character, so the length is passed as the precision,
      // which printf expects as an int.
      std::fprintf(stderr, "tessor-sim: %.*s\n", static_cast<int>(line.size()), line.data());
    };
  }
  tessor::sim::install_stand_in(*server.value(), scenario, log);

  // Asked from the server and not taken from `options`, where 0 may stand for a port the system
  // has yet to choose.
  const std::uint16_t port = server.value()->port();
  auto port_file = tessor::sim::write_port_file(data_folder, port);
  if (!port_file.ok()) {
    std::fprintf(stderr, "tessor-sim: %s\n", port_file.error().c_str());
    return runtime_failure_status;
  }
  std::printf("port: %u\ndata folder: %s\n", static_cast<unsigned>(port), data_folder.c_str());
  // Standard output is usually block-buffered when it is a pipe. Without the flush a parent
  // process waiting for these lines would get nothing while this one sits in the wait below.
  std::fflush(stdout);

  std::string request = tessor::platform::wait_for_stop_request();
  // The file goes before the server does, so that it does not advertise a port that has stopped
  // answering.
  tessor::sim::remove_port_file(port_file.value(), port);
  // Destroying the server joins its threads. Done here explicitly, this happens while `scenario`
  // and `log` still exist and before the closing line is printed.
  server.value().reset();
  if (!options.quiet) std::fprintf(stderr, "tessor-sim: stopped (%s)\n", request.c_str());
  return 0;
}
