// The whole line loop on arbitrary standard input: every line it writes is one compact JSON
// object that starts with "jsonrpc":"2.0" and an id, carries exactly one of result and error,
// and there is never more than one answer per input line.
//
// Tool calls go to port 0 on the loopback address, where a connection is refused at once; the
// proxy variables are cleared first so that nothing is tried anywhere else, and so are APPDATA
// and HOME, so that a refusal finds no port file to follow to a port where something listens.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "mcp/message_loop.h"
#include "tools/application.h"

namespace {

// An in-memory file, made once and emptied for each run: making and closing two files a run
// cost more than the loop itself.
int memory_file(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) tessor::fuzz::property_failed("memfd_create", name);
  return fd;
}

// Makes the file hold `bytes`, positioned at its start.
void refill(int fd, std::string_view bytes) {
  if (ftruncate(fd, 0) != 0) tessor::fuzz::property_failed("emptying a file", "ftruncate");
  lseek(fd, 0, SEEK_SET);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) tessor::fuzz::property_failed("writing the input file", "write");
    done += static_cast<std::size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
}

std::string read_all(int fd) {
  lseek(fd, 0, SEEK_SET);
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void check_response_line(std::string_view line) {
  using tessor::fuzz::require;
  require(line.starts_with(R"({"jsonrpc":"2.0","id":)"), "a response starts with jsonrpc and id",
          line);
  auto value = tessor::json::parse_value(line);
  require(value.ok(), "a response line is JSON", value.ok() ? line : value.error());
  require(value.value().root().is_object(), "a response is an object", line);
  tessor::json::ObjectView members = value.value().root().as_object();
  bool has_result = members.find("result") != nullptr;
  const tessor::json::Value* error = members.find("error");
  require(has_result != (error != nullptr), "a response has exactly one of result and error", line);
  require(members.size() == 3, "a response has jsonrpc, id and one outcome", line);
  if (error != nullptr) {
    const tessor::json::Value* code = tessor::json::get_member(*error, "code");
    const tessor::json::Value* message = tessor::json::get_member(*error, "message");
    require(code != nullptr && message != nullptr && message->is_string() &&
                error->as_object().size() == 2,
            "an error holds a code and a message", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                           "http_proxy", "NO_PROXY", "no_proxy", "APPDATA", "HOME"}) {
    unsetenv(name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const int in = memory_file("stdin");
  static const int out = memory_file("stdout");
  // The writer keeps its stream buffer from run to run, as it does in the program.
  static tessor::mcp::ResponseWriter writer(out);
  refill(in, input);
  refill(out, {});
  {
    tessor::platform::InputStream stream(in);
    tessor::tools::ApplicationAtPort port(0);
    // A line buffer smaller than the longest inputs, so that lines longer than it reach the
    // answer to a line too long to hold.
    tessor::mcp::MessageLoopLimits limits;
    limits.line_buffer = 2048;
    tessor::mcp::run_message_loop(stream, writer, port, limits);
  }
  std::string output = read_all(out);

  tessor::fuzz::require(output.empty() || output.back() == '\n', "output ends in a line feed",
                        output);
  std::size_t input_lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) +
                            (input.empty() || input.back() == '\n' ? 0 : 1);
  std::size_t answers = 0;
  std::string_view rest = output;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    check_response_line(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    ++answers;
  }
  tessor::fuzz::require(answers <= input_lines, "at most one answer per input line", output);
  return 0;
}
