// A partial line is moved to the front of the buffer at most once per line, and each byte is
// searched for a line feed once, so a line of 100 MB costs no more than reading it.
#include "mcp/line_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tessor::mcp {

LineReader::Status LineReader::next(std::string_view& line) {
  while (true) {
    Status status = buffered(line);
    if (status != Status::none) return status;
    read_more();
  }
}

LineReader::Status LineReader::buffered(std::string_view& line) {
  release_long_line();
  if (const void* nl = std::memchr(buffer_.data() + scanned_, '\n', filled_ - scanned_)) {
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
    line = std::string_view(buffer_.data() + start_, end + 1 - start_);
    start_ = scanned_ = end + 1;
    if (skipping_) {
      skipping_ = false;
      return Status::too_long;
    }
    return Status::line;
  }
  scanned_ = filled_;
  if (!at_end_ && !failed_) return Status::none;
  if (skipping_) {
    skipping_ = false;
    start_ = scanned_ = filled_;
    return Status::too_long;
  }
  if (start_ == filled_) return failed_ ? Status::failed : Status::end;
  // A last line without a line feed. After a failure its end is unknown: it is not answered.
  if (failed_) {
    start_ = scanned_ = filled_;
    return Status::failed;
  }
  line = std::string_view(buffer_.data() + start_, filled_ - start_);
  start_ = scanned_ = filled_;
  return Status::line;
}

// The buffer grows to hold the longest line so far. Once such a line has been handled (the
// caller asks for the next one), its memory goes back unless the bytes already read need it,
// so one 100 MB request does not stay resident for the rest of the session.
void LineReader::release_long_line() {
  std::size_t pending = filled_ - start_;
  if (buffer_.size() <= kept_buffer_size || pending > kept_buffer_size / 2) return;
  std::string smaller(pending + read_size, '\0');
  std::memcpy(smaller.data(), buffer_.data() + start_, pending);
  buffer_ = std::move(smaller);
  scanned_ -= start_;
  filled_ = pending;
  start_ = 0;
}

// Drops what has been read of the current line; the rest of it is dropped as it arrives.
void LineReader::skip_current_line() {
  skipping_ = true;
  filled_ = scanned_ = start_;
}

// Room for one more read after the current line's bytes; false when the line cannot be held.
bool LineReader::make_room() {
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, filled_ - start_);
    filled_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  if (buffer_.size() - filled_ >= read_size / 2) return true;
  const std::size_t wanted =
      std::min(std::max(buffer_.size() * 2, filled_ + read_size), buffer_limit_);
  if (wanted <= filled_) return false;
  if (wanted <= buffer_.size()) return true;  // at the limit, with some room left
  try {
    buffer_.resize(wanted);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

void LineReader::read_more(std::size_t most) {
  if (at_end_ || failed_) return;
  if (skipping_) {
    // Only the bytes after the skipped part are kept; its line feed ends it.
    filled_ = scanned_ = start_;
  }
  if (!make_room()) {
    skip_current_line();
    // With the line's bytes dropped there is room again, unless not even the first read's
    // buffer could be had.
    if (!make_room()) {
      failed_ = true;
      return;
    }
  }
  long n = input_.read(buffer_.data() + filled_, std::min(buffer_.size() - filled_, most));
  if (n < 0) {
    failed_ = true;
  } else if (n == 0) {
    at_end_ = true;
  } else {
    filled_ += static_cast<std::size_t>(n);
  }
}

}  // namespace tessor::mcp
