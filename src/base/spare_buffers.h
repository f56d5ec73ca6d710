// Large text buffers kept between requests. The bridge answers one request at a time, and a large
// reply needs the same few buffers each time (the reply's body, the response line): taking them
// back spares the fresh pages, which cost more to fault in than the bytes cost to copy. At most
// two are kept, each at most spare_buffer_limit bytes.
#pragma once

#include <cstddef>
#include <string>

namespace tessor {

inline constexpr std::size_t spare_buffer_limit = 16 * 1024 * 1024;

// An empty string with room for at least `capacity` bytes: a kept buffer when one is large enough.
std::string take_spare_buffer(std::size_t capacity);

// Keeps `buffer`'s memory for a later take_spare_buffer, or frees it.
void keep_spare_buffer(std::string&& buffer) noexcept;

}  // namespace tessor
