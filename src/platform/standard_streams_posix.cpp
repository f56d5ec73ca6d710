#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include "platform/standard_streams.h"

namespace tessor::platform {

void prepare_standard_streams() {
  std::signal(SIGPIPE, SIG_IGN);
}

long read_stream(int fd, char* buffer, std::size_t capacity) {
  while (true) {
    ssize_t n = ::read(fd, buffer, std::min<std::size_t>(capacity, SSIZE_MAX));
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

bool write_stream(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), SSIZE_MAX));
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // A non-blocking output that is full: wait until the reader has taken some. A reader that
    // closes meanwhile makes the next write fail for real.
    pollfd output{fd, POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&output, 1, -1)) < 0 && errno == EINTR) {
    }
    if (ready < 0) return false;
  }
  return true;
}

}  // namespace tessor::platform
