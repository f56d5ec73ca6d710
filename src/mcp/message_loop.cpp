// The line loop: cuts standard input into lines, answers each in order, and writes every
// response as one line with one write, so each answer leaves as soon as it is ready.
#include "mcp/message_loop.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "base/spare_buffers.h"
#include "base/utf8.h"
#include "json/writer.h"
#include "mcp/dispatch.h"
#include "platform/standard_streams.h"

namespace tessor::mcp {
namespace {

// Delivers lines of any length from a descriptor. A partial line is moved to the front of the
// buffer at most once per line, and each byte is searched for a line feed once, so a line of
// 100 MB costs no more than reading it.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Status { line, end, failed };

  Status next(std::string_view& line) {
    release_long_line();
    while (true) {
      if (const void* nl = std::memchr(buffer_.data() + scanned_, '\n', filled_ - scanned_)) {
        std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
        line = std::string_view(buffer_.data() + start_, end + 1 - start_);
        start_ = scanned_ = end + 1;
        return Status::line;
      }
      scanned_ = filled_;
      if (at_end_) {
        if (start_ == filled_) return Status::end;
        line = std::string_view(buffer_.data() + start_, filled_ - start_);
        start_ = scanned_ = filled_;
        return Status::line;
      }
      if (!fill()) return Status::failed;
    }
  }

 private:
  // The buffer grows to hold the longest line so far. Once such a line has been handled (the
  // caller asks for the next one), its memory goes back unless the bytes already read need it,
  // so one 100 MB request does not stay resident for the rest of the session.
  void release_long_line() {
    std::size_t pending = filled_ - start_;
    if (buffer_.size() <= kept_buffer_size || pending > kept_buffer_size / 2) return;
    std::string smaller(pending + read_size, '\0');
    std::memcpy(smaller.data(), buffer_.data() + start_, pending);
    buffer_ = std::move(smaller);
    scanned_ -= start_;
    filled_ = pending;
    start_ = 0;
  }

  bool fill() {
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, filled_ - start_);
      filled_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    if (buffer_.size() - filled_ < read_size / 2) {
      buffer_.resize(std::max(buffer_.size() * 2, filled_ + read_size));
    }
    long n = platform::read_stream(fd_, buffer_.data() + filled_, buffer_.size() - filled_);
    if (n < 0) return false;
    if (n == 0) at_end_ = true;
    filled_ += static_cast<std::size_t>(n);
    return true;
  }

  static constexpr std::size_t read_size = 64 * 1024;
  static constexpr std::size_t kept_buffer_size = 1024 * 1024;
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of the line being assembled
  std::size_t scanned_ = 0;  // bytes before this hold no line feed of the current line
  std::size_t filled_ = 0;
  bool at_end_ = false;
};

}  // namespace

std::optional<json::ResponseRecord> handle_line(std::string_view line, backend::BackendPort& port) {
  if (trim_unicode_white_space(line).empty()) return std::nullopt;
  auto request = json::parse_request(line);
  if (!request) {
    return json::error_response(json::Value(), json::parse_error_code,
                                "Parse error: " + request.error());
  }
  return dispatch_request(request.value(), port);
}

void write_response(int fd, json::ResponseRecord response) {
  // A failed write (a closed pipe) loses the answer, and what is left of it is not sent; the
  // loop goes on.
  if (!response.text_result) {
    std::string text = std::move(response.text);
    text.push_back('\n');
    (void)platform::write_stream(fd, text);
    keep_spare_buffer(std::move(text));
    return;
  }
  // A text result goes out in chunks as it is escaped, through one buffer kept for the next; a
  // chunk is handed over once it reaches text_chunk_size, so it stays under twice that.
  std::string buffer = take_spare_buffer(2 * json::text_chunk_size);
  bool written = true;
  const json::TextDrain drain = [&](std::string& text) {
    if (written) written = platform::write_stream(fd, text);
    text.clear();
  };
  json::append_response_text(buffer, response, &drain);
  buffer.push_back('\n');
  if (written) (void)platform::write_stream(fd, buffer);
  keep_spare_buffer(std::move(buffer));
}

namespace {

// The edge of one request: running out of memory anywhere in it is answered, without the id
// (which went down with the request), and the loop goes on with the next line.
void answer_line(std::string_view line, backend::BackendPort& port, int out_fd) {
  try {
    if (auto response = handle_line(line, port)) write_response(out_fd, std::move(*response));
  } catch (const std::bad_alloc&) {
    write_response(out_fd, json::error_response(json::Value(), json::tool_failure_code,
                                                json::out_of_memory_message));
  }
}

}  // namespace

void run_message_loop(int in_fd, int out_fd, backend::BackendPort& port) {
  LineReader reader(in_fd);
  std::string_view line;
  while (reader.next(line) == LineReader::Status::line) {
    // A line that is not UTF-8 ends the loop like end of input, unanswered.
    if (!is_valid_utf8(line)) return;
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    answer_line(line, port, out_fd);
  }
}

}  // namespace tessor::mcp
