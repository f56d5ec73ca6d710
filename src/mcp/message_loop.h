// The message loop on the standard streams: lines in, one compact response line out per
// answered request, flushed at once. Tool calls of different sessions wait for the application
// side by side, each answered as it ends, while the loop keeps reading its input (see
// read_ahead.h and lanes.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "json/rpc.h"
#include "mcp/read_ahead.h"
#include "platform/standard_streams.h"
#include "tools/tool_calls.h"

namespace tessor::mcp {

// Decides what a line (without its line ending) gets: nothing (blank line or unanswered
// notification), a parse error, or the dispatched answer.
std::optional<json::ResponseRecord> handle_line(std::string_view line,
                                                tools::Application& application);

// Writes responses to one descriptor, each as its compact text and a line feed, waiting while a
// non-blocking output is full; write failures (a closed pipe) are ignored. A text result goes
// out in chunks as it is escaped, through a buffer taken when the writer is made: a response is
// not left waiting on an allocation of that size once its id is known.
class ResponseWriter {
 public:
  // Where the stream buffer comes from (a parameter, so that its failure can be tried).
  using BufferSource = std::function<std::string(std::size_t capacity)>;

  explicit ResponseWriter(int fd);
  ResponseWriter(int fd, BufferSource take_buffer);

  // Throws std::bad_alloc only before anything of the response has been written.
  void write(json::ResponseRecord response);
  // One whole line that answers no request (a notification), given without its line feed.
  void write_line(std::string line);

 private:
  int fd_;
  BufferSource take_buffer_;
  std::string stream_buffer_;
};

// Writes one response through a writer of its own.
void write_response(int fd, json::ResponseRecord response);

struct MessageLoopLimits {
  // The most one input line may take; a longer one is answered as out of memory, unread.
  std::size_t line_buffer = std::numeric_limits<std::size_t>::max();
  // The most the calls waiting for their turn may hold before the rest is left in the pipe.
  std::size_t read_ahead = 1024 * 1024;
  // How often a tool call whose host asked for progress is said to be still running.
  std::chrono::milliseconds progress_every = progress_interval;
  // The most tool calls at the application at once.
  std::size_t calls_in_flight = max_calls_in_flight;
  // What the time is now, for the progress notifications (a fuzzer's own time, say).
  ReadAhead::Now now = &ReadAhead::Clock::now;
};

// Serves lines from `input` until end of input, a read failure or a line that is not valid
// UTF-8. Tool calls go to `application`.
void run_message_loop(platform::InputStream& input, ResponseWriter& output,
                      tools::Application& application, const MessageLoopLimits& limits = {});
void run_message_loop(int in_fd, int out_fd, tools::Application& application);

}  // namespace tessor::mcp
