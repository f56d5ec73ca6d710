// What a request costs through the bridge binary, driven as a host drives it (one request line
// on its standard input, then wait for the response line), beside the stdio floor (a process
// driven the same way that makes the same HTTP exchange and writes the reply body back out
// unparsed, or writes the same fixed answer), beside a minimal client that makes the exchange
// itself, and beside the bare pipe hop through `cat`. Replies of several shapes: a short text,
// and the largest answers a host takes (a line of 10,485,760 bytes) of a string, an object of
// records and the smallest values, with the bridge's processor time and peak memory. The closing
// table gives the ratios. Add
// --benchmark_repetitions=5 for medians; run under `taskset -c 0` to compare the work done
// rather than how the scheduler spreads the processes over the processors. TESSOR_BENCH_BRIDGE
// names another build of the bridge to measure (an older one, for before and after).
// TESSOR_BENCH_LONG_CALL=SECONDS first makes one call of that length with a progress token and
// reports the notifications the bridge sent and the processor time it used while it waited.
// TESSOR_BENCH_PIPE_SIZE=BYTES gives every child's output pipe a buffer of that size (as the
// bridge asks for its own): the floor and the bare hop then go through the same pipe as the
// bridge.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/reader.h"
#include "json/writer.h"
#include "loopback_exchange.h"
#include "scripted_server.h"
#include "tools/tool_calls.h"

namespace {

using tessor::fail;
using tessor::Result;
using tessor::bench::minimal_exchange;
using tessor::bench::read_all;
using tessor::bench::write_all;

constexpr std::string_view small_path = "/mcp/terminal/read";
constexpr std::string_view small_envelope = R"({"ok":true,"data":"done"})";
constexpr std::string_view small_request_line =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"terminal_read",)"
    R"("arguments":{"lines":50,"session_id":"ssh-1"}}})"
    "\n";
constexpr std::string_view small_response_line =
    R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"done","type":"text"}]}})"
    "\n";

constexpr std::string_view large_path = "/mcp/sftp/read";
constexpr std::string_view large_request_line =
    R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"sftp_read",)"
    R"("arguments":{"path":"/var/log/syslog","session_id":"ssh-1"}}})"
    "\n";
constexpr std::string_view large_response_prefix =
    R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"text":")";
constexpr std::string_view large_response_suffix = R"(","type":"text"}]}})"
                                                   "\n";

// A file of log lines as the application sends it: {"ok":true,"data":"..."} with a line feed
// (escaped) every 80 bytes, as long as makes an answer line of exactly the longest a host takes.
// `escaped_data` receives the string's JSON form, which is also how it leaves the bridge.
std::string make_large_envelope(std::string& escaped_data) {
  const std::string head = R"({"ok":true,"data":")";
  const std::string tail = R"("})";
  const std::size_t data_size = tessor::tools::response_line_limit - large_response_prefix.size() -
                                large_response_suffix.size();
  const std::string words =
      "Jan 12 03:14:15 host sshd[4242]: Accepted publickey for deploy from 10.0.0.7 port 52 ";
  escaped_data.clear();
  escaped_data.reserve(data_size);
  while (escaped_data.size() + 80 <= data_size) {
    escaped_data.append(words, 0, 78);
    escaped_data.append("\\n");
  }
  escaped_data.append(data_size - escaped_data.size(), '.');
  return head + escaped_data + tail;
}

constexpr std::string_view object_path = "/mcp/process/list";
constexpr std::string_view object_request_line =
    R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"process_list",)"
    R"("arguments":{"session_id":"ssh-1"}}})"
    "\n";

// About 4.5 MB of records as a process list comes back: short strings, integers, floats, a flag
// and short arrays, in an object. Its pretty text, escaped, makes an answer line of about
// 10.4 MB, just within what a host takes.
std::string make_object_envelope() {
  std::string records;
  for (int i = 0; records.size() < 4'500'000; ++i) {
    if (i > 0) records += ',';
    std::string n = std::to_string(i);
    records += R"({"pid":)" + n + R"(,"user":"deploy","name":"worker-)" + n + R"(","cpu":)" +
               std::to_string(i % 100) + "." + std::to_string(i % 7) + R"(,"rss_kib":)" +
               std::to_string(20480 + i * 17 % 9000) + R"(,"running":)" +
               (i % 3 == 0 ? "true" : "false") + R"(,"args":["--port",")" +
               std::to_string(8000 + i % 1000) + R"(","-v"],"threads":[1,2,)" +
               std::to_string(i % 64) + "]}";
  }
  return R"({"ok":true,"data":{"host":"build-7","processes":[)" + records + "]}}";
}

constexpr std::string_view tiny_path = "/mcp/docker/ps";
constexpr std::string_view tiny_request_line =
    R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"docker_ps",)"
    R"("arguments":{"session_id":"ssh-1"}}})"
    "\n";

// The smallest values, {"ok":true,"data":[0,0,...]}, as many as fit in an answer line a host
// takes: each zero is a line of its own in the pretty text, "\n  0," (six bytes) once escaped,
// and the rest of the line is under 100 bytes.
std::string make_tiny_values_envelope() {
  const std::string head = R"({"ok":true,"data":[0)";
  const std::string tail = "]}";
  const std::size_t zeros = (tessor::tools::response_line_limit - 100) / 6;
  std::string body = head;
  body.reserve(head.size() + 2 * zeros + tail.size());
  for (std::size_t i = 0; i < zeros; ++i) body += ",0";
  return body + tail;
}

// The text result the bridge must answer for a reply of structured data: its pretty text in a
// string.
std::string text_result_line(std::string_view id, std::string_view envelope) {
  auto parsed = tessor::json::parse_value(envelope);
  std::string line =
      R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"content":[{"text":)";
  if (!parsed) return line;
  const tessor::json::Value* data = tessor::json::get_member(parsed.value().root(), "data");
  tessor::json::append_string_literal(line, tessor::json::to_pretty_text(*data));
  return line + R"(,"type":"text"}]}})" + "\n";
}

constexpr std::string_view initialize_request_line =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";
constexpr std::string_view tools_list_request_line =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
    "\n";

// Path at which the stand-in hands out the bytes of the last tool request it received.
constexpr std::string_view last_request_path = "/bench/last-request";

// Runs in the stand-in's process: serves until the control pipe closes (the benchmark ended,
// however it ended), then stops the server.
// The stand-in's replies: envelope by path.
using Envelopes = std::map<std::string, std::string, std::less<>>;

[[noreturn]] void serve_stand_in(int port_fd, int control_fd, const Envelopes& envelopes) {
  auto started = tessor::sim::ScriptedServer::start();
  if (!started) ::_exit(2);
  tessor::sim::ScriptedServer& server = *started.value();
  std::mutex mutex;
  std::string last_request;
  auto answer = [&](std::string_view envelope) {
    return [&, envelope](const tessor::sim::RecordedRequest& request) {
      {
        std::lock_guard lock(mutex);
        last_request = request.raw;
      }
      // The server keeps a copy of every request; at hundreds of thousands of calls that adds up.
      server.clear_requests();
      return tessor::sim::ScriptedReply::json(std::string(envelope));
    };
  };
  for (const auto& [path, envelope] : envelopes) server.set_handler(path, answer(envelope));
  server.set_handler(std::string(last_request_path), [&](const tessor::sim::RecordedRequest&) {
    tessor::sim::ScriptedReply reply;
    std::lock_guard lock(mutex);
    reply.body = last_request;
    return reply;
  });
  std::uint16_t port = server.port();
  if (!write_all(port_fd, std::string_view(reinterpret_cast<const char*>(&port), sizeof port))) {
    ::_exit(2);
  }
  ::close(port_fd);
  char byte;
  while (true) {
    ssize_t n = ::read(control_fd, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  started.value().reset();
  ::_exit(0);
}

// The stand-in application in a process of its own, as the real one is: a server thread in the
// benchmark's own process would make the minimal client's exchanges cheaper than any real
// client's, since switching between threads of one process costs less than between processes.
class StandIn {
 public:
  // Call before this process starts any thread: the child is a fork of it.
  static Result<std::unique_ptr<StandIn>> start(const Envelopes& envelopes) {
    int port_pipe[2];
    int control_pipe[2];
    if (::pipe2(port_pipe, O_CLOEXEC) != 0) return fail("pipe: " + std::string(strerror(errno)));
    if (::pipe2(control_pipe, O_CLOEXEC) != 0) {
      ::close(port_pipe[0]);
      ::close(port_pipe[1]);
      return fail("pipe: " + std::string(strerror(errno)));
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(port_pipe[0]);
      ::close(control_pipe[1]);
      serve_stand_in(port_pipe[1], control_pipe[0], envelopes);
    }
    ::close(port_pipe[1]);
    ::close(control_pipe[0]);
    if (pid < 0) {
      ::close(port_pipe[0]);
      ::close(control_pipe[1]);
      return fail("fork: " + std::string(strerror(errno)));
    }
    auto stand_in = std::unique_ptr<StandIn>(new StandIn(pid, control_pipe[1]));
    bool told = read_all(port_pipe[0], &stand_in->port_, sizeof stand_in->port_);
    ::close(port_pipe[0]);
    if (!told) return fail("the stand-in application did not start");
    return stand_in;
  }

  ~StandIn() {
    ::close(control_fd_);
    // It stops at once when the pipe closes; a stand-in that does not is killed.
    for (int waited_ms = 0; waited_ms < 5000; waited_ms += 10) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  StandIn(pid_t pid, int control_fd) : pid_(pid), control_fd_(control_fd) {}
  pid_t pid_;
  int control_fd_;
  std::uint16_t port_ = 0;
};

struct Case {
  std::string label;
  std::string request_line;
  std::string expected_line;  // empty: the bridge's first answer (a method it answers itself)
  std::string path;           // empty: answered without an exchange
  std::string envelope;
  bool judge_memory = false;         // peak memory is weighed against the reply's size
  bool with_pipe_hop = false;        // the bare pipe hop is measured beside the call
  std::string wire_request;          // as the bridge sent it
  std::filesystem::path floor_file;  // the request bytes the floor sends, or the answer it writes
};

// The stand-in, the data folder that points the bridge at it, and the cases with their replies.
struct Setup {
  std::unique_ptr<StandIn> stand_in;
  std::filesystem::path home;
  // A list, so the benchmarks can hold pointers to its elements.
  std::list<Case> cases;

  ~Setup() {
    stand_in.reset();
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

Result<bool> prepare() {
  Setup& s = setup();
  std::string escaped_data;
  std::string large_envelope = make_large_envelope(escaped_data);
  std::string large_response_line =
      std::string(large_response_prefix) + escaped_data + std::string(large_response_suffix);
  std::string object_envelope = make_object_envelope();
  std::string tiny_envelope = make_tiny_values_envelope();
  auto push = [&](Case c) { s.cases.push_back(std::move(c)); };
  push({"initialize", std::string(initialize_request_line), {}, {}, {}, false, true, {}, {}});
  push({"tools_list", std::string(tools_list_request_line), {}, {}, {}, false, true, {}, {}});
  push({"small_call",
        std::string(small_request_line),
        std::string(small_response_line),
        std::string(small_path),
        std::string(small_envelope),
        false,
        true,
        {},
        {}});
  push({"large_string",
        std::string(large_request_line),
        large_response_line,
        std::string(large_path),
        large_envelope,
        true,
        false,
        {},
        {}});
  push({"object_4.5MB",
        std::string(object_request_line),
        text_result_line("9", object_envelope),
        std::string(object_path),
        object_envelope,
        true,
        false,
        {},
        {}});
  push({"tiny_values",
        std::string(tiny_request_line),
        text_result_line("10", tiny_envelope),
        std::string(tiny_path),
        tiny_envelope,
        true,
        false,
        {},
        {}});

  // Each large reply is answered, not refused for a line too long.
  for (const Case& c : s.cases) {
    if (c.expected_line.size() > tessor::tools::response_line_limit) {
      return fail(c.label + ": its answer line is longer than a host takes");
    }
  }

  Envelopes envelopes;
  for (const Case& c : s.cases) {
    if (!c.path.empty()) envelopes[c.path] = c.envelope;
  }
  auto stand_in = StandIn::start(envelopes);
  if (!stand_in) return stand_in.failure();
  s.stand_in = std::move(stand_in).value();

  std::string pattern = (std::filesystem::temp_directory_path() / "tessor-call-bench-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp: " + std::string(strerror(errno)));
  s.home = pattern;
  std::filesystem::create_directories(s.home / ".local/share/tessor");
  std::ofstream(s.home / ".local/share/tessor/mcp-port") << s.stand_in->port() << "\n";
  return true;
}

// A child process driven line by line as a host drives the bridge: its own pipes, written and
// read directly on this thread, so the time measured is the child's round trip and nothing of a
// helper's threads.
class LineChild {
 public:
  static Result<std::unique_ptr<LineChild>> start(std::string program,
                                                  std::vector<std::string> arguments,
                                                  std::vector<std::string> environment) {
    const char* pipe_size = std::getenv("TESSOR_BENCH_PIPE_SIZE");
    auto child = tessor::bench::spawn_with_pipes(std::move(program), std::move(arguments),
                                                 std::move(environment),
                                                 pipe_size != nullptr ? std::atoi(pipe_size) : 0);
    if (!child) return child.failure();
    const auto& c = child.value();
    return std::unique_ptr<LineChild>(new LineChild(c.pid, c.stdin_fd, c.stdout_fd));
  }

  // The bridge with only the data folder in its environment: no proxy variables, so every call
  // goes straight to the stand-in.
  static Result<std::unique_ptr<LineChild>> start_bridge() {
    const char* other = std::getenv("TESSOR_BENCH_BRIDGE");
    return start(other != nullptr ? other : TESSOR_BRIDGE_PATH, {},
                 {"HOME=" + setup().home.string()});
  }

  static Result<std::unique_ptr<LineChild>> start_floor(const Case& c) {
    if (c.path.empty()) return start(TESSOR_STDIO_FLOOR_PATH, {"fixed", c.floor_file}, {});
    return start(TESSOR_STDIO_FLOOR_PATH,
                 {"exchange", std::to_string(setup().stand_in->port()), c.floor_file}, {});
  }

  ~LineChild() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // Sends one request line and waits for one response line, which stays valid until the next
  // call.
  Result<std::string_view> call(std::string_view request_line) {
    if (!write_all(stdin_fd_, request_line)) {
      return fail("writing to the child: " + std::string(strerror(errno)));
    }
    std::size_t filled = 0;
    while (true) {
      if (buffer_.size() - filled < read_block) buffer_.resize(filled + 4 * read_block);
      ssize_t n = ::read(stdout_fd_, buffer_.data() + filled, buffer_.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("the child's output ended before a response line");
      const char* start = buffer_.data() + filled;
      filled += static_cast<std::size_t>(n);
      if (const void* nl = std::memchr(start, '\n', static_cast<std::size_t>(n))) {
        const char* end = static_cast<const char*>(nl) + 1;
        if (end != buffer_.data() + filled) return fail("the child wrote more than one line");
        return std::string_view(buffer_.data(), filled);
      }
    }
  }

  // Sends one request line and collects every line written until one starts with `last`.
  Result<std::vector<std::string>> call_until(std::string_view request_line,
                                              std::string_view last) {
    if (!write_all(stdin_fd_, request_line)) {
      return fail("writing to the child: " + std::string(strerror(errno)));
    }
    std::vector<std::string> lines;
    std::string pending;
    char block[4096];
    while (true) {
      ssize_t n = ::read(stdout_fd_, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("the child's output ended before its answer");
      pending.append(block, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        lines.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
        if (lines.back().starts_with(last)) return lines;
      }
    }
  }

  // The processor time the child has used so far, in clock ticks (user and system, from
  // /proc/PID/stat).
  long cpu_ticks() const { return tessor::bench::process_cpu_ticks(pid_); }

  // The most resident memory the bridge has had so far (VmHWM), in bytes.
  std::size_t peak_memory() const { return tessor::bench::process_peak_memory(pid_); }

  // Ends the input as a host does when it is done; the bridge must then exit with status 0.
  // Gives the processor time (user and system) the bridge spent over its whole life, in seconds.
  // (Its ru_maxrss is no measure of its memory: posix_spawn starts the child in this process's
  // address space, and the kernel carries that peak across exec.)
  Result<double> finish() {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
    int status = 0;
    rusage usage{};
    pid_t ended;
    do {
      ended = ::wait4(pid_, &status, 0, &usage);
    } while (ended < 0 && errno == EINTR);
    pid_ = -1;
    if (ended < 0) return fail("wait4: " + std::string(strerror(errno)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return fail("the child did not exit with 0");
    auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }

 private:
  LineChild(pid_t pid, int stdin_fd, int stdout_fd)
      : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd) {}

  static constexpr std::size_t read_block = 256 * 1024;
  pid_t pid_;
  int stdin_fd_;
  int stdout_fd_;
  std::string buffer_;
};

// The bytes the bridge put on the wire for one request line, as the stand-in received them.
Result<std::string> bridge_request_bytes(std::string_view request_line) {
  auto bridge = LineChild::start_bridge();
  if (!bridge) return bridge.failure();
  auto line = bridge.value()->call(request_line);
  if (!line) return line.failure();
  std::uint16_t port = setup().stand_in->port();
  std::string ask = "GET " + std::string(last_request_path) +
                    " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::string buffer;
  auto asked = minimal_exchange(port, ask, buffer);
  if (!asked) return asked.failure();
  return std::string(asked.value());
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Each iteration makes the call once through the bridge, once through the stdio floor, once with
// the minimal client (when there is an exchange) and, for small calls, sends the request line
// once through `cat`: the bare pipe hop that any server on standard input and output adds. They
// take turns at going first, so all meet the same load on a shared machine. The time reported is
// the bridge's (wall clock: the work happens in other processes); the others and the ratios are
// counters. The bridge's own processor time and peak memory come from the kernel.
void tool_calls(benchmark::State& state, const Case* c) {
  auto bridge = LineChild::start_bridge();
  auto floor = LineChild::start_floor(*c);
  if (!bridge || !floor) {
    state.SkipWithError(!bridge ? bridge.error().c_str() : floor.error().c_str());
    return;
  }
  std::unique_ptr<LineChild> echo;
  if (c->with_pipe_hop) {
    auto started = LineChild::start("/bin/cat", {}, {});
    if (!started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    echo = std::move(started).value();
  }
  const bool exchanges = !c->path.empty();
  // The first answers are checked whole; later ones by size, which is all that could vary.
  std::string buffer;
  auto first = bridge.value()->call(c->request_line);
  if (!first || first.value() != c->expected_line) {
    state.SkipWithError(first ? "unexpected response line" : first.error().c_str());
    return;
  }
  auto floor_first = floor.value()->call(c->request_line);
  if (!floor_first) {
    state.SkipWithError(floor_first.error().c_str());
    return;
  }
  const std::size_t floor_line_size = floor_first.value().size();
  if (exchanges) {
    auto exchanged = minimal_exchange(setup().stand_in->port(), c->wire_request, buffer);
    if (!exchanged || exchanged.value() != c->envelope) {
      state.SkipWithError(exchanged ? "unexpected reply" : exchanged.error().c_str());
      return;
    }
  }

  enum Turn { through_bridge, through_floor, with_minimal_client, through_cat };
  std::vector<Turn> turns{through_bridge, through_floor};
  if (exchanges) turns.push_back(with_minimal_client);
  if (echo) turns.push_back(through_cat);
  double bridge_seconds = 0;
  double floor_seconds = 0;
  double minimal_seconds = 0;
  double minimal_cpu_seconds = 0;
  double hop_seconds = 0;
  std::size_t first_turn = 0;
  for (auto _ : state) {
    double bridge_time = 0;
    for (std::size_t i = 0; i < turns.size(); ++i) {
      Turn turn = turns[(first_turn + i) % turns.size()];
      Clock::time_point start = Clock::now();
      if (turn == through_bridge) {
        auto line = bridge.value()->call(c->request_line);
        bridge_time = seconds_since(start);
        if (!line || line.value().size() != c->expected_line.size()) {
          state.SkipWithError(line ? "unexpected response line" : line.error().c_str());
          return;
        }
      } else if (turn == through_floor) {
        auto line = floor.value()->call(c->request_line);
        floor_seconds += seconds_since(start);
        if (!line || line.value().size() != floor_line_size) {
          state.SkipWithError(line ? "unexpected floor line" : line.error().c_str());
          return;
        }
      } else if (turn == with_minimal_client) {
        double cpu_start = thread_cpu_seconds();
        auto body = minimal_exchange(setup().stand_in->port(), c->wire_request, buffer);
        minimal_cpu_seconds += thread_cpu_seconds() - cpu_start;
        minimal_seconds += seconds_since(start);
        if (!body || body.value().size() != c->envelope.size()) {
          state.SkipWithError(body ? "unexpected reply" : body.error().c_str());
          return;
        }
      } else {
        auto line = echo->call(c->request_line);
        hop_seconds += seconds_since(start);
        if (!line || line.value() != c->request_line) {
          state.SkipWithError(line ? "cat changed the line" : line.error().c_str());
          return;
        }
      }
    }
    bridge_seconds += bridge_time;
    state.SetIterationTime(bridge_time);
    first_turn = (first_turn + 1) % turns.size();
  }

  std::size_t peak = bridge.value()->peak_memory();
  auto cpu_seconds = bridge.value()->finish();
  if (!cpu_seconds) {
    state.SkipWithError(cpu_seconds.error().c_str());
    return;
  }
  double calls = static_cast<double>(state.iterations());
  state.counters["floor_us"] = floor_seconds * 1e6 / calls;
  state.counters["ratio_floor"] = bridge_seconds / floor_seconds;
  if (exchanges) {
    state.counters["minimal_us"] = minimal_seconds * 1e6 / calls;
    state.counters["ratio"] = bridge_seconds / minimal_seconds;
    state.counters["minimal_cpu_us"] = minimal_cpu_seconds * 1e6 / calls;
  }
  if (echo) {
    state.counters["pipe_hop_us"] = hop_seconds * 1e6 / calls;
    state.counters["ratio_beyond_hop"] = (bridge_seconds - hop_seconds) / floor_seconds;
  }
  // Over every call the bridge made, the first included.
  state.counters["bridge_cpu_us"] = cpu_seconds.value() * 1e6 / (calls + 1);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  if (c->judge_memory) {
    state.counters["peak_per_reply"] =
        static_cast<double>(peak) / static_cast<double>(c->envelope.size());
  }
}

// Console output as usual, then a table with the figures that judge the bridge: per-call time
// through it and with the minimal client, their ratio, its own processor time per call, and its
// peak memory (against the reply's size where that is the question).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions, the median stands for the benchmark; otherwise its single run.
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      std::string name = run.run_name.function_name;
      if (!median && results_.count(name) != 0) continue;
      Figures& figures = results_[name];
      figures.bridge_us = run.GetAdjustedRealTime() * seconds_per_unit(run.time_unit) * 1e6;
      for (const auto& [counter, value] : run.counters) figures.counters[counter] = value.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-12s %11s %11s %7s %11s %7s %11s %9s %11s %11s %9s %10s\n", "call", "bridge",
                "floor", "ratio", "minimal", "ratio", "pipe hop", "beyond", "bridge cpu",
                "minimal cpu", "peak MiB", "peak/reply");
    for (const Case& c : setup().cases) {
      auto found = results_.find(c.label);
      if (found == results_.end()) continue;
      Figures& figures = found->second;
      std::map<std::string, double>& n = figures.counters;
      std::printf("%-12s %8.1f us %8.1f us %6.2fx", c.label.c_str(), figures.bridge_us,
                  n["floor_us"], n["ratio_floor"]);
      if (!c.path.empty()) {
        std::printf(" %8.1f us %6.2fx", n["minimal_us"], n["ratio"]);
      } else {
        std::printf(" %11s %7s", "-", "-");
      }
      if (c.with_pipe_hop) {
        std::printf(" %8.1f us %8.2fx", n["pipe_hop_us"], n["ratio_beyond_hop"]);
      } else {
        std::printf(" %11s %9s", "-", "-");
      }
      std::printf(" %8.1f us", n["bridge_cpu_us"]);
      if (!c.path.empty()) {
        std::printf(" %8.1f us", n["minimal_cpu_us"]);
      } else {
        std::printf(" %11s", "-");
      }
      std::printf(" %9.1f", n["peak_MiB"]);
      if (c.judge_memory) std::printf(" %9.2fx", n["peak_per_reply"]);
      std::printf("\n");
    }
    std::printf(
        "ratio: the bridge's time over the floor's, then over the minimal client's; "
        "beyond: (bridge - pipe hop) / floor\n");
  }

 private:
  struct Figures {
    double bridge_us = 0;
    std::map<std::string, double> counters;
  };

  static double seconds_per_unit(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1e-9;
      case benchmark::kMicrosecond:
        return 1e-6;
      case benchmark::kMillisecond:
        return 1e-3;
      case benchmark::kSecond:
        return 1.0;
    }
    return 1.0;
  }

  std::map<std::string, Figures> results_;
};

// The bridge's first answer to a request line (for methods it answers itself, whose bytes are
// fixed).
Result<std::string> bridge_answer(std::string_view request_line) {
  auto bridge = LineChild::start_bridge();
  if (!bridge) return bridge.failure();
  auto line = bridge.value()->call(request_line);
  if (!line) return line.failure();
  return std::string(line.value());
}

// One call of `seconds` with a progress token, against a scripted application of its own: the
// notifications the bridge sent while it waited, and the processor time it used for them.
Result<bool> measure_long_call(int seconds) {
  auto server = tessor::sim::ScriptedServer::start();
  if (!server) return server.failure();
  tessor::sim::ScriptedReply reply =
      tessor::sim::ScriptedReply::json(R"({"ok":true,"data":"done"})");
  reply.delay = std::chrono::seconds(seconds);
  server.value()->set_reply("/mcp/terminal/execute", reply);
  const std::filesystem::path home = setup().home / "long-call";
  std::filesystem::create_directories(home / ".local/share/tessor");
  std::ofstream(home / ".local/share/tessor/mcp-port") << server.value()->port() << "\n";
  const char* other = std::getenv("TESSOR_BENCH_BRIDGE");
  auto bridge = LineChild::start(other != nullptr ? other : TESSOR_BRIDGE_PATH, {},
                                 {"HOME=" + home.string()});
  if (!bridge) return bridge.failure();
  const long ticks_at_start = bridge.value()->cpu_ticks();
  const Clock::time_point start = Clock::now();
  auto lines = bridge.value()->call_until(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"_meta":{"progressToken":"bench"},)"
      R"("name":"terminal_execute","arguments":{"session_id":"s","command":"sleep"}}})"
      "\n",
      R"({"jsonrpc":"2.0","id":1,)");
  if (!lines) return lines.failure();
  const double waited = seconds_since(start);
  const long ticks = bridge.value()->cpu_ticks() - ticks_at_start;
  auto cpu = bridge.value()->finish();
  if (!cpu) return cpu.failure();
  std::size_t notifications = 0;
  for (const std::string& line : lines.value()) {
    if (line.find(R"("method":"notifications/progress")") != std::string::npos) ++notifications;
  }
  std::printf(
      "long call: answered after %.2f s; %zu progress notifications before the answer; the "
      "bridge's processor time while it waited: %ld clock ticks of 1/%ld s; over its whole life "
      "(start included): %.4f s\n",
      waited, notifications, ticks, ::sysconf(_SC_CLK_TCK), cpu.value());
  return true;
}

Result<bool> register_benchmarks() {
  Setup& s = setup();
  for (Case& c : s.cases) {
    // What the floor sends (the bridge's own request bytes) or writes (the bridge's own answer).
    std::string floor_bytes;
    if (c.path.empty()) {
      auto answer = bridge_answer(c.request_line);
      if (!answer) return fail(c.label + ": " + answer.error());
      c.expected_line = floor_bytes = std::move(answer).value();
    } else {
      auto wire = bridge_request_bytes(c.request_line);
      if (!wire) return fail(c.label + ": " + wire.error());
      c.wire_request = floor_bytes = std::move(wire).value();
    }
    c.floor_file = s.home / (c.label + ".floor");
    std::ofstream(c.floor_file, std::ios::binary) << floor_bytes;
    benchmark::RegisterBenchmark(c.label.c_str(), tool_calls, &c)
        ->UseManualTime()
        ->Unit(c.judge_memory ? benchmark::kMillisecond : benchmark::kMicrosecond);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto prepared = prepare();
  if (const char* long_call = std::getenv("TESSOR_BENCH_LONG_CALL"); prepared && long_call) {
    prepared = measure_long_call(std::atoi(long_call));
  }
  if (prepared) prepared = register_benchmarks();
  if (!prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().c_str());
    return 1;
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
