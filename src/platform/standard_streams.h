// The standard streams as byte streams: no newline translation, no end-of-file character, and
// no process-ending signal when a reader goes away.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace tessor::platform {

inline constexpr int standard_input = 0;
inline constexpr int standard_output = 1;

// Called once at start: binary mode on Windows; SIGPIPE ignored elsewhere, so a write to a
// closed pipe fails instead of ending the process; and a larger buffer asked for standard output
// where it is a pipe (enlarge_pipe_buffer).
void prepare_standard_streams();

// The buffer a large answer is written through: a 10 MB line goes through the usual 64 KiB pipe
// in 160 turns of the host reading and the bridge waiting, through this in 10.
inline constexpr std::size_t large_pipe_buffer = 1024 * 1024;

// Asks for a buffer of large_pipe_buffer bytes when `fd` is a pipe with a smaller one, where the
// system lets a program set it (Linux); a refusal (a limit on pipe memory) leaves the pipe as it
// was. Gives the pipe's buffer size afterwards, or 0 when `fd` is no pipe or the size is not
// known.
std::size_t enlarge_pipe_buffer(int fd);

// An input stream that can be waited on together with sockets, so that a request read while a
// tool call waits for the application is seen at once. On POSIX the descriptor is polled as it
// is. A Windows pipe cannot be waited on beside sockets: there a thread pumps it into one end
// of a loopback socket pair, and the stream is read from the other end; a console is read there
// as UTF-16 and passed on as UTF-8. The pump holds no more than the socket pair's buffers before
// it waits, so unread input stays in the pipe.
// A descriptor left non-blocking by the host is waited on, not taken for the end of input.
class InputStream {
 public:
  explicit InputStream(int fd);
  virtual ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // What to wait on for `readable`: input is there, or the stream has ended or failed. (Both
  // calls are virtual for a fuzzer's input, whose file would read as ended wherever it stops.)
  virtual SocketHandle waitable() const { return waitable_; }

  // Reads what is there, waiting until something is: the count, 0 at end of input, -1 on failure.
  virtual long read(char* buffer, std::size_t capacity);

  // Why the stream could not be set up (Windows: no socket pair or no pump thread), so that
  // every read fails; empty when it was set up.
  const std::string& setup_failure() const { return setup_failure_; }

 private:
  struct Pump;  // the Windows pump thread's side; none on POSIX
  int fd_;
  SocketHandle waitable_ = no_socket;
  std::unique_ptr<Pump> pump_;
  std::string setup_failure_;
};

// Writes all bytes. A non-blocking descriptor that is full is waited on until it takes more;
// false at the first real failure (a closed pipe), leaving the rest unwritten.
bool write_stream(int fd, std::string_view bytes);

}  // namespace tessor::platform
