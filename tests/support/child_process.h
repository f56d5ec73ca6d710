// Running a built binary as a child process for process-level tests: chosen argv and
// environment, standard input fed from a thread (all at once or piece by piece), standard output
// and standard error captured, and the exit status or signal collected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace tessor::test {

struct ProcessOptions {
  std::string program;                 // a path; PATH is not searched
  std::vector<std::string> arguments;  // after argv[0], which is `program`

  // The child's environment: empty, or a copy of this process's when `inherit_environment`;
  // then `unset` names are removed and `environment` entries set.
  bool inherit_environment = false;
  std::vector<std::string> unset;
  std::map<std::string, std::string> environment;

  std::optional<std::string> working_directory;

  // Written to the child's standard input from a thread, so a large input cannot deadlock
  // against a child that writes before it reads.
  std::string stdin_bytes;
  // false: standard input stays open after `stdin_bytes` for ChildProcess::write_stdin.
  bool close_stdin = true;
  // Windows: standard input is a named pipe of messages, read in message mode, and each piece
  // written (`stdin_bytes`, each write_stdin) is one message. Ignored elsewhere.
  bool stdin_messages = false;
  // The child will be asked to stop with send_signal. On Windows a stop request travels through
  // a console: where this process has none (CTest's pipes, wine), such a child gets a console of
  // its own. POSIX signals need nothing.
  bool stoppable = false;
};

struct ExitStatus {
  int code = -1;   // exit code, or -1 when a signal ended the process
  int signal = 0;  // the signal that ended it, 0 for a normal exit

  bool exited_with(int expected) const { return signal == 0 && code == expected; }
};

struct ProcessOutcome {
  ExitStatus status;
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> start(ProcessOptions options);

  // A child still running is killed (SIGKILL or TerminateProcess, by its pid) and reaped; every
  // thread is joined.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // Queues bytes for the child's standard input (written in order by the feeding thread).
  void write_stdin(std::string bytes);
  // Closes the child's standard input once everything queued has been written.
  void close_stdin();
  // Stops reading the child's standard output and closes the read end, so the child's further
  // writes fail (EPIPE / SIGPIPE). What was read before stays available.
  void close_stdout();

  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits until the captured standard output satisfies `ready`; false on timeout or when the
  // output ended without satisfying it.
  bool wait_for_stdout(const std::function<bool(std::string_view)>& ready,
                       std::chrono::milliseconds timeout);
  // Waits until standard output holds at least `count` line feeds.
  bool wait_for_stdout_lines(std::size_t count, std::chrono::milliseconds timeout);

  // Waits for the child to end and for its output to be read to the end; nullopt on timeout
  // (the child is left running).
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  // Sends a signal to the child by its pid (if it has not been reaped yet). On Windows SIGINT and
  // SIGTERM become a Ctrl-Break event for the child's process group, or, for a stoppable child
  // with a console of its own, a Ctrl-C event in that console; other signals end it.
  void send_signal(int signal_number);

 private:
  // Descriptors on POSIX, HANDLEs on Windows.
  using Handle = std::intptr_t;

  struct Stream {
    Handle fd = -1;
    Handle stop_read_fd = -1;  // readable once the reader should give up (POSIX)
    Handle stop_write_fd = -1;
    bool stop_requested = false;  // the reader gives up (Windows, under the mutex)
    std::string text;
    bool ended = false;
    std::thread reader;
  };

  ChildProcess() = default;
  // Queues the first input and starts the two readers and the feeding thread.
  void start_threads(ProcessOptions& options);
  void read_stream(Stream& stream);
  void append_output(Stream& stream, const char* bytes, std::size_t size);
  void mark_ended(Stream& stream);
  void feed_stdin();
  // Readies the feeding thread (POSIX: a broken pipe must not end the test process).
  void prepare_feeding();
  // Writes one queued piece; false once the child no longer takes input.
  bool write_piece(std::string_view piece);
  void stop_reader(Stream& stream);
  bool reap(bool block);
  // Ends the child at once.
  void kill_now();
  // Closes a descriptor or HANDLE (if open) and marks it closed.
  static void close_own(Handle& handle);

  int pid_ = -1;
  Handle process_ = -1;       // Windows
  bool own_console_ = false;  // Windows: the child was given a console of its own
  std::optional<ExitStatus> status_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stream out_;
  Stream err_;

  Handle stdin_fd_ = -1;
  std::vector<std::string> stdin_queue_;
  bool stdin_close_requested_ = false;
  std::thread stdin_feeder_;
};

// Runs the child to its end with `options.stdin_bytes` as its whole input. Fails when it cannot
// be started or does not end within `timeout` (it is then killed).
Result<ProcessOutcome> run_process(ProcessOptions options,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tessor::test
