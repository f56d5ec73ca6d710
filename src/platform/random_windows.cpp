/*
 * Fills a buffer from the system's preferred random generator, in pieces its 32-bit length
 * parameter can hold.
 */
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/random.h"

namespace tessor::platform {

Result<bool> fill_random(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // A size of 2.5 GiB goes as pieces of 1, 1 and 0.5 GiB.
    ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    NTSTATUS status = BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // A negative NTSTATUS is a failure. It is the call's own result, not a GetLastError code, so
    // it is shown in hexadecimal instead of through os_error_text.
    if (status < 0) {
      char text[32];
      std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
      return fail(std::string("BCryptGenRandom failed with status ") + text);
    }
    bytes += piece;
    size -= piece;
  }
  return true;
}

}  // namespace tessor::platform
