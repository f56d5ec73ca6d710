// Reads an HTTP/1.x reply from a byte source: the head (interim 1xx replies skipped), then the
// body as framed by content-length, chunked transfer coding or the end of the connection.
// Never touches a socket, so tests and fuzzers drive it from memory in any splits.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/transport.h"
#include "base/result.h"

namespace tessor::backend::http {

// A reply head larger than this is refused: real heads are far smaller, and the limit keeps a
// misbehaving peer from filling memory before a body is even reached.
inline constexpr std::size_t reply_head_limit = 64 * 1024;
// Raw body bytes (after framing, before content decoding). Only bodies shorter than this are
// accepted.
inline constexpr std::size_t reply_body_limit = 10'485'760;

struct Header {
  std::string name;   // lower case
  std::string value;  // without the white space around it
};

struct ReplyHead {
  int status = 0;
  std::vector<Header> headers;

  // The value of the first header of that (lower-case) name, or nullptr.
  const std::string* find(std::string_view name) const;
};

class ReplyReader {
 public:
  explicit ReplyReader(ByteSource& source);
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // The first reply head that is not an interim (1xx) one.
  Result<ReplyHead> read_head();
  // The next reply head, interim or not; a switch of protocols (101) is refused.
  Result<ReplyHead> read_next_head();
  // Whether bytes of the reply wait in the buffer, already taken from the source.
  bool has_buffered_bytes() const { return available() > 0; }

  // The whole body framed by `head`, as received. Call once, after read_head.
  Result<std::string> read_body(const ReplyHead& head);

 private:
  std::size_t available() const { return end_ - start_; }
  const char* data() const { return buffer_.get() + start_; }
  // Reads more bytes into the buffer; 0 at the end of the stream.
  Result<std::size_t> fill();
  // The next line (without its line feed) if it ends within `max_size` bytes; `too_long` is the
  // failure text otherwise. The view is valid until the next read.
  Result<std::string_view> read_line(std::size_t max_size, std::string_view too_long,
                                     std::string_view cut_short);

  Result<ReplyHead> read_one_head();
  Result<std::string> read_chunked_body();
  Result<std::string> read_sized_body(std::size_t length);
  Result<std::string> read_body_until_close();

  ByteSource& source_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t start_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last buffered byte
};

}  // namespace tessor::backend::http
