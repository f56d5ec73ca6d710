#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/os_error.h"
#include "platform/random.h"

// The shipped Linux programs link the C++ library statically, and its std::random_device calls
// arc4random, which glibc has only since 2.36. They are linked with --wrap=arc4random
// (CMakeLists.txt), so that call comes here and the programs start on older C libraries.
// arc4random cannot fail: like glibc's own, this one ends the process when the system has no
// random bytes to give, which only a broken system does.
extern "C" std::uint32_t __wrap_arc4random(void);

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

extern "C" std::uint32_t __wrap_arc4random(void) {
  std::uint32_t value = 0;
  if (!tessor::platform::fill_random(&value, sizeof value)) std::abort();
  return value;
}
