// fork/execve with three pipes; one thread per captured stream and one feeding standard input.
// An extra close-on-exec pipe carries the errno of a failed execve back to the parent.
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tessor::test {

namespace {

// The error code is a parameter because start also reports codes that the child sent through
// exec_pipe, and those are never in this process's errno.
std::string os_error(const std::string& what, int error) {
  return what + ": " + std::strerror(error) + " (os error " + std::to_string(error) + ")";
}

// Leaves -1 behind, so a second call on the same field does nothing instead of closing a number
// the system may have given out again.
void close_fd(std::intptr_t& fd) {
  if (fd >= 0) ::close(static_cast<int>(fd));
  fd = -1;
}

// Builds the variables in layers: inherited, then removals, then explicit values. A name in both
// `unset` and `environment` therefore ends up set: inherited A=1, unset A and explicit A=2 give
// A=2.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> variables;
  if (options.inherit_environment) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      // Only the first '=' splits, so "X=a=b" gives the name X and the value "a=b".
      auto equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
  }
  for (const auto& name : options.unset) variables.erase(name);
  for (const auto& [name, value] : options.environment) variables[name] = value;
  std::vector<std::string> entries;
  entries.reserve(variables.size());
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers lead into `texts`, which must outlive them and stay unchanged. The closing null is
// how execve finds the end of the list.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Writes everything, or stops at the first failure (a child that closed its input).
bool write_all(std::intptr_t fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(fd), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data: 4096 of 10000 bytes leaves 5904 for the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Fills `code` for a normal exit or `signal` for a death by signal and leaves the other at its
// default; exit(3) gives code 3, SIGKILL gives signal 9.
ExitStatus decode_wait_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

}  // namespace

// Does everything that allocates before the fork, then waits on exec_pipe to learn whether the
// program really started. On success the three threads are already running.
Result<std::unique_ptr<ChildProcess>> ChildProcess::start(ProcessOptions options) {
  std::vector<std::string> argv_texts;
  argv_texts.push_back(options.program);
  for (const auto& argument : options.arguments) argv_texts.push_back(argument);
  std::vector<std::string> env_texts = child_environment(options);
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);

  // Index 0 is the read end, 1 the write end. The copies that dup2 makes on 0, 1 and 2 do not
  // carry O_CLOEXEC, so they survive execve while these descriptors close.
  int in_pipe[2], out_pipe[2], err_pipe[2], exec_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(os_error("pipe", errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    return fail(os_error("pipe", errno));
  }

  const char* directory = options.working_directory ? options.working_directory->c_str() : nullptr;
  pid_t pid = ::fork();
  if (pid < 0) return fail(os_error("fork", errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    sigset_t all;
    // The set is empty despite its name, so every signal is unblocked. Both a blocked mask and an
    // ignored SIGPIPE would otherwise pass through execve into the program.
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    int error = 0;
    // The directory changes first, and execve does not search PATH, so a relative program path is
    // resolved from the new directory.
    if (directory != nullptr && ::chdir(directory) != 0) {
      error = errno;
    } else {
      ::execve(argv[0], argv.data(), envp.data());
      error = errno;
    }
    ssize_t ignored = ::write(exec_pipe[1], &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }

  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);
  // The parent's write end had to be closed first: the read returns 0 only when no write end is
  // left, which happens once a successful execve closes the child's copy.
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(exec_pipe[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  // A whole int means chdir or execve failed, for example "No such file or directory". The child
  // is on its way to _exit, and waitpid collects it so that no zombie stays behind.
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int raw;
    ::waitpid(pid, &raw, 0);
    return fail(os_error("cannot run " + options.program, exec_error));
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->stdin_fd_ = in_pipe[1];
  child->out_.fd = out_pipe[0];
  child->err_.fd = err_pipe[0];
  // The readers poll without a time limit, so each needs a pipe of its own through which
  // stop_reader can wake it.
  for (Stream* stream : {&child->out_, &child->err_}) {
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return fail(os_error("pipe", errno));
    stream->stop_read_fd = stop[0];
    stream->stop_write_fd = stop[1];
  }
  // The queue and the close flag are filled before the feeder thread exists, so no lock is needed
  // here.
  if (!options.stdin_bytes.empty()) child->stdin_queue_.push_back(std::move(options.stdin_bytes));
  child->stdin_close_requested_ = options.close_stdin;
  ChildProcess* raw_child = child.get();
  child->out_.reader = std::thread([raw_child] { raw_child->read_stream(raw_child->out_); });
  child->err_.reader = std::thread([raw_child] { raw_child->read_stream(raw_child->err_); });
  child->stdin_feeder_ = std::thread([raw_child] { raw_child->feed_stdin(); });
  return child;
}

// The child is ended first, which closes its pipe ends and lets a feeder blocked on a full pipe go
// on. The feeder is then told to finish and joined, and the readers are stopped last.
ChildProcess::~ChildProcess() {
  if (!reap(false)) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  {
    std::lock_guard lock(mutex_);
    stdin_close_requested_ = true;
    stdin_queue_.clear();
  }
  changed_.notify_all();
  stdin_feeder_.join();
  stop_reader(out_);
  stop_reader(err_);
}

// Descriptors are closed only after the join, so the reader never polls a number that has been
// reused.
void ChildProcess::stop_reader(Stream& stream) {
  if (stream.reader.joinable()) {
    char byte = 1;
    // Nobody reads this byte, so the stop end stays readable however late the reader gets to its
    // next poll.
    ssize_t ignored = ::write(static_cast<int>(stream.stop_write_fd), &byte, 1);
    (void)ignored;
    stream.reader.join();
  }
  close_fd(stream.fd);
  close_fd(stream.stop_read_fd);
  close_fd(stream.stop_write_fd);
}

void ChildProcess::read_stream(Stream& stream) {
  char block[65536];
  for (;;) {
    pollfd fds[2] = {{static_cast<int>(stream.fd), POLLIN, 0},
                     {static_cast<int>(stream.stop_read_fd), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // A stop wins over output that is ready at the same moment, and that output stays unread. A
    // hang-up on the stream itself goes on to read, which returns what is left and then 0.
    if (n < 0 || fds[1].revents != 0) break;
    ssize_t got = ::read(static_cast<int>(stream.fd), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    {
      std::lock_guard lock(mutex_);
      stream.text.append(block, static_cast<std::size_t>(got));
    }
    changed_.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    stream.ended = true;
  }
  changed_.notify_all();
}

// Takes the whole queue in one swap and writes with the lock released, because the readers need
// the same mutex to store output while the child is slow to read.
void ChildProcess::feed_stdin() {
  // A write to a child that has closed its input raises SIGPIPE in this thread; keep it
  // blocked here and drain it, so the test process is not killed.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  bool broken = false;
  for (;;) {
    std::vector<std::string> pieces;
    bool close_now;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !stdin_queue_.empty() || stdin_close_requested_; });
      pieces.swap(stdin_queue_);
      close_now = stdin_close_requested_;
    }
    for (const auto& piece : pieces) {
      // After a failure the remaining pieces are dropped, but the loop goes on so that a close
      // request is still answered.
      if (!broken && !write_all(stdin_fd_, piece)) {
        broken = true;
        timespec no_wait{0, 0};
        sigtimedwait(&pipe_signal, nullptr, &no_wait);
      }
    }
    if (close_now) {
      std::lock_guard lock(mutex_);
      // A piece may have been queued while the lock was released; it gets another round before the
      // descriptor closes.
      if (stdin_queue_.empty()) break;
    }
  }
  close_fd(stdin_fd_);
}

// Collects the exit status once and keeps it. Without `block`, waitpid returns 0 for a running
// child and the result is false.
bool ChildProcess::reap(bool block) {
  if (status_) return true;
  int raw;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return false;
  status_ = decode_wait_status(raw);
  return true;
}

void ChildProcess::send_signal(int signal_number) {
  // Once the child is reaped its pid may belong to another process, so nothing is sent.
  if (!status_) ::kill(pid_, signal_number);
}

}  // namespace tessor::test
