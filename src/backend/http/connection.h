// A TCP connection: name resolution with getaddrinfo (IPv4 and IPv6, each address tried in
// turn), a connect and reads and writes without time limits, each waited for where the caller's
// watch says (when it gives one), closed on destruction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/link.h"
#include "backend/http/transport.h"
#include "base/result.h"
#include "platform/socket.h"
#include "platform/watch.h"

namespace tessor::backend::http {

using platform::Watch;

// The addresses a host name stands for, as numeric texts in the resolver's order (an address
// given as text stands for itself). For proxies that must be handed addresses, not names.
Result<std::vector<std::string>> resolve_addresses(std::string_view host, bool ipv4_only);

class Connection final : public Link {
 public:
  // Failure texts: "io: " + the operating system's message, or a name-resolution text. When
  // every address refused the connection, the failure is of the kind connection_refused. The
  // connect is waited for through `watch` (when given), as every later wait is (see set_watch);
  // only the name resolution is not.
  static Result<Connection> open(std::string_view host, std::uint16_t port, Watch* watch = nullptr);

  Connection(Connection&& other) noexcept
      : socket_(other.socket_),
        peer_stopped_reading_(other.peer_stopped_reading_),
        watch_(other.watch_) {
    other.socket_ = platform::no_socket;
  }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override;

  Result<std::size_t> read(char* buffer, std::size_t capacity) override;
  Result<Done> write(std::string_view first, std::string_view second = {}) override;

  // Sends from `first` and then `second` until both are sent or the peer has begun to answer
  // (or closed), whichever comes first; what was sent is dropped from the views. A reply that
  // comes while a large body is still going out may make the rest needless.
  Result<Done> write_until_answered(std::string_view& first, std::string_view& second) override;

  // Whether the last write failed because the peer had closed or reset the connection; a reply
  // it sent before doing so may still be waiting to be read.
  bool peer_stopped_reading() const override { return peer_stopped_reading_; }

  // The connected socket, for asking the system about it; it stays the connection's.
  platform::SocketHandle socket() const override { return socket_; }

  // From now on every wait for the peer goes through `watch` (nullptr: the connection waits by
  // itself). When the watch gives the exchange up, the waiting call fails with
  // FailureKind::abandoned. The watch must outlive the connection's use.
  void set_watch(Watch* watch) { watch_ = watch; }

 private:
  explicit Connection(platform::SocketHandle socket) : socket_(socket) {}
  // Waits for a connect that goes on in the background; 0, or its error code (the failure when
  // the wait itself failed or the watch gave the exchange up).
  Result<int> finish_connect();
  // One send of as much as the socket takes; without `wait`, 0 when it takes nothing now.
  Result<std::size_t> send_some(std::string_view first, std::string_view second, bool wait);

  // Waits until the socket is ready for one of `wanted` (platform::readable, writable); the
  // events that are ready. Without a watch, only a write and a connect wait here: reads block in
  // the call.
  Result<unsigned> wait_for_peer(unsigned wanted);

  platform::SocketHandle socket_ = platform::no_socket;
  bool peer_stopped_reading_ = false;
  Watch* watch_ = nullptr;
};

}  // namespace tessor::backend::http
