// The parts of the child-process helper that are the same on every system: the captured output,
// waiting on it, and the queue that feeds standard input.
#include "support/child_process.h"

namespace tessor::test {

void ChildProcess::write_stdin(std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    if (stdin_close_requested_) return;
    stdin_queue_.push_back(std::move(bytes));
  }
  changed_.notify_all();
}

void ChildProcess::close_stdin() {
  {
    std::lock_guard lock(mutex_);
    stdin_close_requested_ = true;
  }
  changed_.notify_all();
}

void ChildProcess::close_stdout() {
  stop_reader(out_);
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard lock(mutex_);
  return out_.text;
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return err_.text;
}

bool ChildProcess::wait_for_stdout(const std::function<bool(std::string_view)>& ready,
                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  bool done = changed_.wait_for(lock, timeout, [&] { return ready(out_.text) || out_.ended; });
  return done && ready(out_.text);
}

bool ChildProcess::wait_for_stdout_lines(std::size_t count, std::chrono::milliseconds timeout) {
  // Counts incrementally: the output may be megabytes long.
  std::size_t counted_up_to = 0;
  std::size_t lines = 0;
  return wait_for_stdout(
      [&](std::string_view text) {
        for (; counted_up_to < text.size(); ++counted_up_to) {
          if (text[counted_up_to] == '\n') ++lines;
        }
        return lines >= count;
      },
      timeout);
}

std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The streams end when the child (and anything that inherited them) has closed them.
  std::unique_lock lock(mutex_);
  bool ended = changed_.wait_until(lock, deadline, [&] { return out_.ended && err_.ended; });
  if (!ended) return std::nullopt;
  return status_;
}

Result<ProcessOutcome> run_process(ProcessOptions options, std::chrono::milliseconds timeout) {
  options.close_stdin = true;
  std::string program = options.program;
  auto child = ChildProcess::start(std::move(options));
  if (!child.ok()) return std::move(child).failure();
  auto status = child.value()->wait(timeout);
  if (!status) {
    return fail(program + " did not end within " + std::to_string(timeout.count()) + " ms");
  }
  return ProcessOutcome{*status, child.value()->stdout_text(), child.value()->stderr_text()};
}

}  // namespace tessor::test
