// What the tests need from the system beyond the program's own platform layer: special files to
// put where a regular file is expected, and UTF-8 paths for std::filesystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tessor::test {

// Whether the tests run on Windows (natively or under wine).
bool on_windows();

// Why a test cannot ask a child process to stop (send_signal with SIGINT or SIGTERM) and see it
// clean up; nullopt when it can.
std::optional<std::string> why_children_cannot_be_asked_to_stop();

// Why a client here may read a reset that its peer sent as an orderly close, so that a test
// cannot tell which of the two it will see; nullopt when a reset is always read as one.
std::optional<std::string> why_resets_read_as_closes();

// Why the system here cannot name the user behind a loopback connection, so that the bridge's
// owner check always finds the owner unknown; nullopt when it can.
std::optional<std::string> why_socket_owners_are_unknown();

// SIGPIPE; 0 where there is no such signal (Windows).
int broken_pipe_signal();

// Makes a FIFO at `path`; false where the system has none at a file path (Windows).
bool make_fifo(const std::string& path);

// A device that yields bytes without end ("/dev/zero"); nullopt where there is none.
std::optional<std::string> endless_device();

// Sets a variable of this process to a value that is not valid Unicode: invalid UTF-8, or an
// unpaired surrogate in the UTF-16 environment of Windows.
void set_invalid_unicode_variable(const char* name);

// A pipe as C descriptors whose chosen ends do not wait: O_NONBLOCK on POSIX (a read of an
// empty pipe fails with EAGAIN, a write to a full one too), PIPE_NOWAIT on Windows (a read of an
// empty pipe fails with ERROR_NO_DATA, a write takes what fits, perhaps nothing). Such pipes are
// what some hosts hand down. False when the pipe cannot be made.
bool make_pipe(int& read_fd, int& write_fd, bool nonblocking_read, bool nonblocking_write);
// A port of 127.0.0.1 bound by a socket that does not listen and stays open until the process
// ends: connections to it are refused, and no other socket takes the port; 0 on failure.
std::uint16_t hold_refusing_loopback_port();
void close_descriptor(int fd);
// One blocking read of a descriptor: the count, 0 at its end, -1 on failure.
long read_descriptor(int fd, char* buffer, std::size_t capacity);

// A named pipe of messages as C descriptors: its server end, read in message mode, and the
// client end, at which each write is one message (a message may be longer than a read, or hold
// no bytes). False where there are none (POSIX) or when it cannot be made.
bool make_message_pipe(int& read_fd, int& write_fd);

// UTF-8 text to a path and back, never through the system's narrow code page.
inline std::filesystem::path utf8_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string path_text(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace tessor::test
