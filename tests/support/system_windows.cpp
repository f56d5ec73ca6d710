#include <io.h>

#include "support/system.h"

namespace tessor::test {

bool on_windows() {
  return true;
}

bool make_fifo(const std::string&) {
  return false;
}

std::optional<std::string> endless_device() {
  return std::nullopt;
}

bool make_nonblocking_pipe(int&, int&) {
  return false;
}

void close_descriptor(int fd) {
  ::_close(fd);
}

}  // namespace tessor::test
