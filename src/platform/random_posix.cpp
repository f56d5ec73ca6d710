/*
 * Fills a buffer from the kernel's generator, calling getrandom until no byte is left to fill.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/random.h"

namespace tessor::platform {

Result<bool> fill_random(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // One call may deliver fewer bytes than asked for, so the loop carries on after the last byte
    // received.
    ssize_t got = ::getrandom(bytes, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace tessor::platform
