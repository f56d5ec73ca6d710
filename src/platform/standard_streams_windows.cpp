// Through the C runtime's descriptors in binary mode: no CR is added before a line feed and
// Ctrl-Z (0x1A) is an ordinary byte. Windows has no SIGPIPE; a write to a closed pipe fails.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "platform/standard_streams.h"

namespace tessor::platform {

void prepare_standard_streams() {
  _setmode(standard_input, _O_BINARY);
  _setmode(standard_output, _O_BINARY);
  _setmode(2, _O_BINARY);  // the start-up failure line ends in a bare line feed too
}

long read_stream(int fd, char* buffer, std::size_t capacity) {
  return _read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(capacity, INT_MAX)));
}

bool write_stream(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    int n = _write(fd, bytes.data(),
                   static_cast<unsigned>(std::min<std::size_t>(bytes.size(), INT_MAX)));
    if (n < 0) return false;
    // A pipe in the old PIPE_NOWAIT mode takes nothing while full; wait for the reader.
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tessor::platform
