// Whether the program is built with AddressSanitizer. Memory kept for reuse (released arena
// blocks, spare buffers) would hide a view that outlives its storage from it: that build gives
// such memory back at once, so the sanitizer sees every use after release.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TESSOR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSOR_ADDRESS_SANITIZER 1
#endif
#endif

namespace tessor {

#if defined(TESSOR_ADDRESS_SANITIZER)
inline constexpr bool keeps_released_memory = false;
#else
inline constexpr bool keeps_released_memory = true;
#endif

}  // namespace tessor
