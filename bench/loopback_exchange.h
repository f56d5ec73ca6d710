// The plain POSIX pieces the benchmark programs share: whole writes and reads on a descriptor,
// and the least an HTTP client can do for one exchange with the stand-in application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::bench {

bool write_all(int fd, std::string_view bytes);
bool read_all(int fd, void* buffer, std::size_t size);

// Connects to 127.0.0.1:port, sends the request bytes, reads the reply as far as its
// content-length says and closes. Gives the reply's body, which lives in `buffer` (kept between
// calls, so it is not made again each time).
Result<std::string_view> minimal_exchange(std::uint16_t port, std::string_view request,
                                          std::string& buffer);

}  // namespace tessor::bench
