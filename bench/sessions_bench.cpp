// Tool calls of several sessions at once through the bridge binary, against the stand-in
// application (tessor-sim, whose scenario makes one endpoint take CALL_MS, 2000 by default):
//   - one long call alone, the yardstick;
//   - eight long calls on eight sessions sent together: the wall time until the last answer,
//     against one call's (one at a time, it would be eight times as long);
//   - eight long calls on one session: they must take their turns, about eight calls' time;
//   - a thousand short calls sent at once over eight sessions, against the same calls sent one
//     at a time (each after the answer to the one before): calls per second both ways;
//   - the bridge's peak memory for one text reply of 10 MB, and for eight at once on eight
//     sessions, each against the bodies it holds (a fresh bridge each, since the peak stays).
// The bridge's processor time while the long calls wait is reported in clock ticks.
// Usage: build/release/bench/tessor_sessions_bench [--benchmark_repetitions=3]
//        (TESSOR_BENCH_CALL_MS=N changes the long call's time; TESSOR_BENCH_BRIDGE names
//        another build of the bridge, for before and after)
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "loopback_exchange.h"

namespace {

using tessor::fail;
using tessor::Result;
using tessor::bench::write_all;
using Clock = std::chrono::steady_clock;

int long_call_ms() {
  const char* set = std::getenv("TESSOR_BENCH_CALL_MS");
  return set != nullptr ? std::atoi(set) : 2000;
}

// A child process with its standard input and output on pipes, read as lines.
class Child {
 public:
  static Result<std::unique_ptr<Child>> start(std::string program, std::vector<std::string> args,
                                              std::vector<std::string> environment) {
    auto child = tessor::bench::spawn_with_pipes(std::move(program), std::move(args),
                                                 std::move(environment));
    if (!child) return child.failure();
    const auto& c = child.value();
    return std::unique_ptr<Child>(new Child(c.pid, c.stdin_fd, c.stdout_fd));
  }

  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool send(std::string_view bytes) { return write_all(in_, bytes); }
  pid_t pid() const { return pid_; }

  // The next line, without its line feed; false when the output ended.
  bool next_line(std::string& line) {
    while (true) {
      if (const std::size_t end = pending_.find('\n', scanned_); end != std::string::npos) {
        line.assign(pending_, 0, end);
        pending_.erase(0, end + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = pending_.size();
      char block[65536];
      const ssize_t n = ::read(out_, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending_.append(block, static_cast<std::size_t>(n));
    }
  }

  long cpu_ticks() const { return tessor::bench::process_cpu_ticks(pid_); }

 private:
  Child(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  int in_;
  int out_;
  std::string pending_;
  std::size_t scanned_ = 0;
};

// A text reply of about 10 MB, log lines as a file read brings them, that makes an answer line
// within the host's bound once escaped; as a JSON string of the scenario file.
constexpr std::size_t large_body_size = 10'000'000;
std::string large_body() {
  const std::string line = R"({"ok":true,"data":")";
  std::string body = line;
  body.reserve(large_body_size + 100);
  while (body.size() < large_body_size) body += "Jan 12 03:14:15 host sshd[4242]: Accepted key ";
  return body + R"("})";
}
std::string large_body_escaped() {
  std::string escaped;
  for (char c : large_body()) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

struct Setup {
  std::filesystem::path folder;
  std::unique_ptr<Child> stand_in;
  ~Setup() {
    stand_in.reset();
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

Result<bool> prepare() {
  Setup& s = setup();
  char pattern[] = "/tmp/tessor-sessions-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return fail("mkdtemp: " + std::string(strerror(errno)));
  s.folder = pattern;
  std::filesystem::create_directories(s.folder / "Tessor");
  const std::filesystem::path scenario = s.folder / "scenario.json";
  std::ofstream(scenario) << R"({"/mcp/terminal/execute":{"envelope":{"ok":true,"data":"done"},)"
                          << R"("delay_ms":)" << long_call_ms() << "},"
                          << R"("/mcp/terminal/read":{"envelope":{"ok":true,"data":"read"}},)"
                          << R"("/mcp/sftp/read":{"body":")" << large_body_escaped() << R"("}})";
  auto stand_in = Child::start(
      TESSOR_SIM_PATH,
      {"--data-dir", (s.folder / "Tessor").string(), "--scenario", scenario.string(), "--quiet"},
      {});
  if (!stand_in) return stand_in.failure();
  s.stand_in = std::move(stand_in).value();
  std::string line;
  if (!s.stand_in->next_line(line) || !line.starts_with("port: ")) {
    return fail("tessor-sim did not start: " + line);
  }
  return true;
}

Result<std::unique_ptr<Child>> start_bridge() {
  const char* other = std::getenv("TESSOR_BENCH_BRIDGE");
  return Child::start(other != nullptr ? other : TESSOR_BRIDGE_PATH, {},
                      {"APPDATA=" + setup().folder.string()});
}

std::string call(int id, std::string_view tool, std::string_view session) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
         R"(","arguments":{"session_id":")" + std::string(session) + R"(","command":"make"}}})" +
         "\n";
}

// "s" and the number (built in two steps: GCC 12 warns of a literal added to a temporary).
std::string session(int n) {
  std::string name = "s";
  name += std::to_string(n);
  return name;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sends `calls` together and waits for as many answers; false with `error` when an answer is
// not a result.
bool answer_all(Child& bridge, const std::string& calls, std::size_t count, std::string& error) {
  if (!bridge.send(calls)) {
    error = "writing to the bridge failed";
    return false;
  }
  std::string line;
  for (std::size_t i = 0; i < count; ++i) {
    if (!bridge.next_line(line)) {
      error = "the bridge's output ended";
      return false;
    }
    if (line.find(R"(,"result":)") == std::string::npos) {
      error = "not a result: " + line.substr(0, 200);
      return false;
    }
  }
  return true;
}

double one_call_seconds = 0;

// `sessions` 0: every call on one session.
void long_calls(benchmark::State& state, int count, int sessions) {
  auto bridge = start_bridge();
  if (!bridge) {
    state.SkipWithError(bridge.error().c_str());
    return;
  }
  std::string calls;
  for (int id = 1; id <= count; ++id) {
    calls += call(id, "terminal_execute",
                  sessions == 0 ? std::string("one") : session((id - 1) % sessions));
  }
  long ticks = 0;
  double total = 0;
  for (auto _ : state) {
    const long ticks_before = bridge.value()->cpu_ticks();
    const Clock::time_point start = Clock::now();
    std::string error;
    if (!answer_all(*bridge.value(), calls, static_cast<std::size_t>(count), error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double took = seconds_since(start);
    ticks += bridge.value()->cpu_ticks() - ticks_before;
    total += took;
    state.SetIterationTime(took);
  }
  const double each = total / static_cast<double>(state.iterations());
  if (count == 1) one_call_seconds = each;
  if (one_call_seconds > 0) state.counters["x_one_call"] = each / one_call_seconds;
  state.counters["cpu_ticks"] =
      static_cast<double>(ticks) / static_cast<double>(state.iterations());
}

// A thousand short calls over eight sessions: all sent at once, or each after the answer to the
// one before.
void short_calls(benchmark::State& state, bool at_once) {
  auto bridge = start_bridge();
  if (!bridge) {
    state.SkipWithError(bridge.error().c_str());
    return;
  }
  constexpr int count = 1000;
  std::vector<std::string> calls;
  std::string all;
  for (int id = 1; id <= count; ++id) {
    calls.push_back(call(id, "terminal_read", session(id % 8)));
    all += calls.back();
  }
  double total = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    std::string error;
    bool ok = true;
    if (at_once) {
      ok = answer_all(*bridge.value(), all, count, error);
    } else {
      for (const std::string& one : calls) {
        if (!(ok = answer_all(*bridge.value(), one, 1, error))) break;
      }
    }
    if (!ok) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double took = seconds_since(start);
    total += took;
    state.SetIterationTime(took);
  }
  state.counters["calls_per_s"] =
      static_cast<double>(count) * static_cast<double>(state.iterations()) / total;
}

// `count` calls of the large reply on as many sessions, sent together; the bridge's peak memory
// against the bodies it held at once.
void large_replies(benchmark::State& state, int count) {
  for (auto _ : state) {
    auto bridge = start_bridge();
    if (!bridge) {
      state.SkipWithError(bridge.error().c_str());
      return;
    }
    std::string calls;
    for (int id = 1; id <= count; ++id) calls += call(id, "sftp_read", session(id));
    const Clock::time_point start = Clock::now();
    std::string error;
    if (!answer_all(*bridge.value(), calls, static_cast<std::size_t>(count), error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(seconds_since(start));
    const double peak =
        static_cast<double>(tessor::bench::process_peak_memory(bridge.value()->pid()));
    state.counters["peak_MiB"] = peak / (1024.0 * 1024.0);
    state.counters["peak_per_bodies"] =
        peak / (static_cast<double>(count) * static_cast<double>(large_body().size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (auto prepared = prepare(); !prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().c_str());
    return 1;
  }
  benchmark::RegisterBenchmark("one_long_call", long_calls, 1, 1)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("eight_sessions_at_once", long_calls, 8, 8)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("eight_calls_one_session", long_calls, 8, 0)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("short_calls_at_once", short_calls, true)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("short_calls_one_at_a_time", short_calls, false)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("one_large_reply", large_replies, 1)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("eight_large_replies_at_once", large_replies, 8)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
