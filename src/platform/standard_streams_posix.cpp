#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include "platform/standard_streams.h"

namespace tessor::platform {
namespace {

// Waits until the descriptor is ready for `events`; false when the wait itself fails.
bool wait_for(int fd, short events) {
  pollfd waiting{fd, events, 0};
  int ready;
  while ((ready = ::poll(&waiting, 1, -1)) < 0 && errno == EINTR) {
  }
  return ready >= 0;
}

}  // namespace

void prepare_standard_streams() {
  std::signal(SIGPIPE, SIG_IGN);
  (void)enlarge_pipe_buffer(standard_output);
}

std::size_t enlarge_pipe_buffer(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return 0;
#if defined(F_GETPIPE_SZ) && defined(F_SETPIPE_SZ)
  int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size < 0) return 0;
  if (static_cast<std::size_t>(size) < large_pipe_buffer) {
    int enlarged = ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(large_pipe_buffer));
    if (enlarged > 0) size = enlarged;
  }
  return static_cast<std::size_t>(size);
#else
  return 0;
#endif
}

struct InputStream::Pump {};

InputStream::InputStream(int fd) : fd_(fd), waitable_(static_cast<SocketHandle>(fd)) {}

InputStream::~InputStream() = default;

long InputStream::read(char* buffer, std::size_t capacity) {
  while (true) {
    ssize_t n = ::read(fd_, buffer, std::min<std::size_t>(capacity, SSIZE_MAX));
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // A host may hand down its pipe in non-blocking mode: nothing there yet means wait.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait_for(fd_, POLLIN)) return -1;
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
    if (!wait_for(fd, POLLOUT)) return false;
  }
  return true;
}

}  // namespace tessor::platform
