// Cuts an input stream into lines of any length, and says when one line cannot be held.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "platform/standard_streams.h"

namespace tessor::mcp {

class LineReader {
 public:
  // `buffer_limit` bounds the buffer that holds the line being read; a longer line is skipped
  // (as is one whose buffer cannot be allocated).
  explicit LineReader(platform::InputStream& input,
                      std::size_t buffer_limit = std::numeric_limits<std::size_t>::max())
      : input_(input), buffer_limit_(buffer_limit) {}

  enum class Status {
    line,      // a line, with its line feed when it had one
    too_long,  // a line that could not be held; its bytes were skipped up to its line feed
    end,       // the input has ended and every line has been taken
    failed,    // reading failed; every line before the failure has been taken
    none,      // (buffered only) no whole line is held yet
  };

  // The next line, reading (and waiting) as needed. The view holds until the next call.
  Status next(std::string_view& line);

  // The next line among the bytes already read, without reading.
  Status buffered(std::string_view& line);

  // One read of at most `most` bytes: call it when the input is readable, so that it does not
  // wait. Growing the buffer for a long line may skip that line (see too_long).
  void read_more(std::size_t most = std::numeric_limits<std::size_t>::max());

  // Bytes read but not yet taken as lines.
  std::size_t pending_bytes() const { return filled_ - start_; }

 private:
  void release_long_line();
  bool make_room();
  void skip_current_line();

  static constexpr std::size_t read_size = 64 * 1024;
  static constexpr std::size_t kept_buffer_size = 1024 * 1024;
  platform::InputStream& input_;
  std::size_t buffer_limit_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of the line being assembled
  std::size_t scanned_ = 0;  // bytes before this hold no line feed of the current line
  std::size_t filled_ = 0;
  bool skipping_ = false;  // the current line could not be held: its bytes are dropped
  bool at_end_ = false;
  bool failed_ = false;
};

}  // namespace tessor::mcp
