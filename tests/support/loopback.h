// Test helpers on the platform layer's sockets: a temporary folder and a raw client connection
// to a loopback port, the same on every system.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace tessor::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(std::string_view prefix = "tessor-test");
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path as UTF-8 text, as the programs under test take it.
  std::string text() const;

 private:
  std::filesystem::path path_;
};

// A TCP connection to 127.0.0.1:port whose receives give up after `receive_timeout`.
class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port,
                          std::chrono::milliseconds receive_timeout = std::chrono::seconds(20));
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return socket_ != platform::no_socket; }
  bool send(std::string_view bytes);
  // Reads until the peer closes the connection, an error or the timeout. `reads` counts the
  // receive calls that returned bytes; `last_error` is the error that ended reading (0: none).
  std::string read_to_end(int* reads = nullptr, int* last_error = nullptr);
  // Reads exactly `count` bytes, or fewer when the stream ends first.
  std::string read_exactly(std::size_t count);
  void shut_down_sending();

 private:
  platform::SocketHandle socket_ = platform::no_socket;
};

// A loopback port that refuses connections: a socket of this process holds it, bound but not
// listening, until the process ends. A port found free and let go could be taken by a test
// running beside this one, whose server would then receive what was meant to be refused.
std::uint16_t unused_port();
// A loopback port free a moment ago, for a program that is to listen on it (bound once, then
// released; another process may take it meanwhile).
std::uint16_t free_port();

}  // namespace tessor::test
