// The standard streams as byte streams: no newline translation, no end-of-file character, and
// no process-ending signal when a reader goes away.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessor::platform {

inline constexpr int standard_input = 0;
inline constexpr int standard_output = 1;

// Called once at start: binary mode on Windows; SIGPIPE ignored elsewhere, so a write to a
// closed pipe fails instead of ending the process.
void prepare_standard_streams();

// Reads at most `capacity` bytes from a descriptor: the count, 0 at end of input, -1 on failure.
long read_stream(int fd, char* buffer, std::size_t capacity);

// Writes all bytes. A non-blocking descriptor that is full is waited on until it takes more;
// false at the first real failure (a closed pipe), leaving the rest unwritten.
bool write_stream(int fd, std::string_view bytes);

}  // namespace tessor::platform
