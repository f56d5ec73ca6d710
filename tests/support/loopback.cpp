/*
 * Gives tests a scratch folder, a plain TCP client and loopback port numbers. A client whose
 * address lookup fails keeps socket_ at no_socket; its sends then return false and its reads
 * return an empty string. Destructors remove the folder and close the socket.
 */
#include "support/loopback.h"

#include <atomic>

#include "platform/files.h"
#include "support/system.h"

namespace tessor::test {

TemporaryFolder::TemporaryFolder(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    // The process id separates test processes running side by side, the counter separates folders
    // within one: tessor-test-4711-0, then tessor-test-4711-1.
    auto candidate = std::filesystem::temp_directory_path() /
                     (std::string(prefix) + "-" + std::to_string(platform::process_id()) + "-" +
                      std::to_string(counter++));
    std::error_code error;
    // An existing directory gives false with no error, so the loop moves on to the next counter
    // value.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate;
      return;
    }
    if (error) return;  // path_ stays empty; the test then fails on it
  }
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // The error_code overload keeps a file system error from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryFolder::text() const {
  return path_text(path_);
}

LoopbackClient::LoopbackClient(std::uint16_t port, std::chrono::milliseconds receive_timeout) {
  auto addresses = platform::look_up("127.0.0.1", port, true);
  if (!addresses.ok() || addresses.value().empty()) return;
  if (platform::connect_socket(addresses.value().front(), socket_) != 0) return;
  platform::set_receive_timeout(socket_, static_cast<int>(receive_timeout.count()));
}

LoopbackClient::~LoopbackClient() {
  platform::close_socket(socket_);
}

bool LoopbackClient::send(std::string_view bytes) {
  return connected() && platform::send_all(socket_, bytes) == 0;
}

std::string LoopbackClient::read_to_end(int* reads, int* last_error) {
  std::string out;
  if (reads) *reads = 0;
  if (last_error) *last_error = 0;
  char block[4096];
  while (connected()) {
    platform::Transfer got = platform::receive_some(socket_, block, sizeof block);
    if (got.error != 0 && last_error) *last_error = got.error;
    if (got.bytes == 0) break;
    if (reads) ++*reads;
    out.append(block, got.bytes);
  }
  return out;
}

std::string LoopbackClient::read_exactly(std::size_t count) {
  std::string out;
  char block[4096];
  while (connected() && out.size() < count) {
    // Asking for no more than is missing leaves later bytes in the socket: for a count of 5000, a
    // full first block of 4096 is followed by a request for 904.
    platform::Transfer got =
        platform::receive_some(socket_, block, std::min(sizeof block, count - out.size()));
    if (got.bytes == 0) break;
    out.append(block, got.bytes);
  }
  return out;
}

void LoopbackClient::shut_down_sending() {
  if (connected()) platform::shut_down_sending(socket_);
}

std::uint16_t unused_port() {
  return hold_refusing_loopback_port();
}

std::uint16_t free_port() {
  auto listener = platform::listen_on_loopback(0, 1);
  if (!listener.ok()) return 0;
  std::uint16_t port = platform::local_port(listener.value());
  platform::close_socket(listener.value());
  return port;
}

}  // namespace tessor::test
