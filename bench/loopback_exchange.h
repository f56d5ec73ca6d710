// The plain POSIX pieces the benchmark programs share: whole writes and reads on a descriptor,
// the least an HTTP client can do for one exchange with the stand-in application, and child
// processes on pipes with what the kernel says of them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessor::bench {

bool write_all(int fd, std::string_view bytes);
bool read_all(int fd, void* buffer, std::size_t size);

// Connects to 127.0.0.1:port, sends the request bytes, reads the reply as far as its
// content-length says and closes. Gives the reply's body, which lives in `buffer` (kept between
// calls, so it is not made again each time).
Result<std::string_view> minimal_exchange(std::uint16_t port, std::string_view request,
                                          std::string& buffer);

// A child process whose standard input and output are pipes of ours.
struct SpawnedChild {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
};
// Starts `program` with `arguments` and exactly `environment`; `output_pipe_size` (when not 0)
// is the buffer its output pipe is given first.
Result<SpawnedChild> spawn_with_pipes(std::string program, std::vector<std::string> arguments,
                                      std::vector<std::string> environment,
                                      int output_pipe_size = 0);

// The processor time a process has used so far, user and system, in clock ticks (from
// /proc/PID/stat; -1 when it cannot be read), and the most resident memory it has had (VmHWM),
// in bytes.
long process_cpu_ticks(pid_t pid);
std::size_t process_peak_memory(pid_t pid);

}  // namespace tessor::bench
