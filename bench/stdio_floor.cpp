// The stdio floor: the least a bridge on standard input and output can do, driven exactly like
// the bridge. For each request line it either makes one HTTP exchange with the stand-in, sending
// fixed request bytes, and writes the reply body back out unparsed in a fixed frame, or writes
// fixed response bytes; each answer goes out with one write.
//
//   tessor_stdio_floor exchange PORT REQUEST_FILE
//   tessor_stdio_floor fixed RESPONSE_FILE
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "loopback_exchange.h"

namespace {

bool read_file(const char* path, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

// Calls `answer` once per line of standard input, until it ends.
template <class Answer>
void for_each_line(Answer answer) {
  std::string buffer(64 * 1024, '\0');
  std::size_t start = 0;
  std::size_t filled = 0;
  while (true) {
    if (const void* nl = std::memchr(buffer.data() + start, '\n', filled - start)) {
      start = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data()) + 1;
      if (!answer()) return;
      continue;
    }
    std::memmove(buffer.data(), buffer.data() + start, filled - start);
    filled -= start;
    start = 0;
    if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
    ssize_t n = ::read(STDIN_FILENO, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string bytes;
  if (argc == 3 && std::strcmp(argv[1], "fixed") == 0 && read_file(argv[2], bytes)) {
    for_each_line([&] { return tessor::bench::write_all(STDOUT_FILENO, bytes); });
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "exchange") == 0 && read_file(argv[3], bytes)) {
    const auto port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
    constexpr std::string_view frame_head = R"({"jsonrpc":"2.0","id":0,"result":)";
    std::string reply_buffer;
    std::string line;
    for_each_line([&] {
      auto body = tessor::bench::minimal_exchange(port, bytes, reply_buffer);
      if (!body) return false;
      line.assign(frame_head);
      line.append(body.value());
      line.append("}\n");
      return tessor::bench::write_all(STDOUT_FILENO, line);
    });
    return 0;
  }
  std::fprintf(stderr, "usage: tessor_stdio_floor exchange PORT REQUEST_FILE | fixed FILE\n");
  return 2;
}
