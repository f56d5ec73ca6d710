// Whole writes and reads, and one HTTP exchange read by its content-length.
#include "loopback_exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

namespace tessor::bench {
namespace {

// Returns nothing when the header is absent. A value counts only as far as its leading digits, so
// "Content-Length: 42" gives 42.
std::optional<std::size_t> content_length(std::string_view head) {
  constexpr std::string_view name = "\r\ncontent-length:";
  // Starting at the first line break skips the status line, and matching from a break means the
  // name must begin a header line.
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    std::string_view rest = head.substr(at);
    // Later breaks leave an even shorter rest, so no match can follow.
    if (rest.size() < name.size()) break;
    bool same = std::equal(name.begin(), name.end(), rest.begin(), [](char a, char b) {
      return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
    });
    // Parsing runs past the view's end but stops at the carriage return that minimal_exchange has
    // already found in its buffer.
    if (same) return std::strtoull(rest.data() + name.size(), nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the bytes, so the loop goes on with what is left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_all(int fd, void* buffer, std::size_t size) {
  char* at = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    // End of input before `size` bytes counts as failure, just like an error; the buffer may then
    // be partly filled.
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

Result<std::string_view> minimal_exchange(std::uint16_t port, std::string_view request,
                                          std::string& buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + std::string(strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      !write_all(fd, request)) {
    // The error text is taken before the close, which may overwrite errno.
    std::string text = strerror(errno);
    ::close(fd);
    return fail("minimal client: " + text);
  }
  std::size_t filled = 0;
  std::size_t total = 0;  // head and body, once the head is in
  std::size_t body_start = 0;
  // A total of 0 means the head is not complete yet. Once known, it is at least 4, even for an
  // empty body.
  while (total == 0 || filled < total) {
    // The buffer only grows. Moving it here is harmless, as the returned view is made after the
    // loop.
    if (buffer.size() - filled < 64 * 1024) buffer.resize(filled + 256 * 1024);
    ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
    if (total == 0) {
      // The search covers everything received so far, so a blank line split between two reads is
      // still found.
      std::string_view seen(buffer.data(), filled);
      std::size_t head_end = seen.find("\r\n\r\n");
      if (head_end == std::string_view::npos) continue;
      auto length = content_length(seen.substr(0, head_end));
      if (!length) break;
      body_start = head_end + 4;
      total = body_start + *length;
      // The rest of a large body arrives in one read where it can.
      if (buffer.size() < total) buffer.resize(total);
    }
  }
  ::close(fd);
  // Fails on a missing length, an early close or a read error, and also when more bytes came than
  // the length announced.
  if (total == 0 || filled != total) return fail("minimal client: incomplete reply");
  return std::string_view(buffer.data() + body_start, total - body_start);
}

// The strings are taken by value because argv and envp point into them and need writable
// characters.
Result<SpawnedChild> spawn_with_pipes(std::string program, std::vector<std::string> arguments,
                                      std::vector<std::string> environment, int output_pipe_size) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps the child from inheriting our pipe ends; holding the write end of its own
  // input, it would never see that input end.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return fail("pipe: " + std::string(strerror(errno)));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return fail("pipe: " + std::string(strerror(errno)));
  }
  auto close_all = [&] {
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
  };
  if (output_pipe_size != 0 && ::fcntl(from_child[1], F_SETPIPE_SZ, output_pipe_size) < 0) {
    close_all();
    return fail("F_SETPIPE_SZ: " + std::string(strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, so they survive into the program.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  std::vector<char*> argv{program.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The path is used as given, without a PATH search. The error comes back as the return value,
  // not in errno.
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The child's ends are closed here whether or not it started; otherwise reads from its output
  // would not end when it exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (spawned != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return fail("cannot start " + program + ": " + strerror(spawned));
  }
  // The caller now owns both descriptors and must also reap the process.
  return SpawnedChild{pid, to_child[1], from_child[0]};
}

long process_cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name may itself hold spaces and parentheses, so the last one ends it: in "42 (a) b) S 1"
  // the fields resume at "S".
  const std::size_t after_name = text.rfind(')');
  if (after_name == std::string::npos || after_name + 2 > text.size()) return -1;
  // Fields 14 and 15 (utime, stime); the text after the name starts at field 3.
  const char* p = text.c_str() + after_name + 2;
  long ticks = 0;
  for (int field = 3; field <= 15 && *p != '\0'; ++field) {
    if (field >= 14) ticks += std::strtol(p, nullptr, 10);
    while (*p != '\0' && *p != ' ') ++p;
    while (*p == ' ') ++p;
  }
  return ticks;
}

std::size_t process_peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the figure in kB: "VmHWM: 5120 kB" becomes 5242880 bytes.
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  // Reached when the status cannot be read or has no such line.
  return 0;
}

}  // namespace tessor::bench
