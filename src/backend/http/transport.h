// The byte streams the HTTP client runs on: a source to pull reply bytes from, and a transport
// that can also send. Sockets implement them; tests and fuzzers feed the same code from memory.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace tessor::backend::http {

// The value of a step that succeeds without producing anything.
struct Done {};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `capacity` bytes into `buffer`; 0 means the stream has ended.
  virtual Result<std::size_t> read(char* buffer, std::size_t capacity) = 0;
};

class Transport : public ByteSource {
 public:
  // Sends `first` and then `second` whole (a request head and its body, in as few calls as the
  // stream allows).
  virtual Result<Done> write(std::string_view first, std::string_view second = {}) = 0;
};

}  // namespace tessor::backend::http
