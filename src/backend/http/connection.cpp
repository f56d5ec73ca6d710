// The socket calls come from the platform layer, which retries interrupted calls and turns a
// peer that went away into an error instead of a signal.
#include "backend/http/connection.h"

#include <algorithm>
#include <memory>
#include <string>

#include "backend/http/io_error.h"
#include "platform/socket.h"

namespace tessor::backend::http {
namespace {

// Opens a TCP socket to a host and moves bytes over it, with blocking waits handed to the caller's
// watch when there is one. Opening looks the name up, then starts a connect to each address in
// turn until one succeeds, and the resulting object owns the socket from then on. Reads, writes
// and pending connects share one wait routine, so a watch that gives up surfaces as a failure from
// whichever call was waiting. Both write loops send what the socket takes, drop it from the front
// of two views and go round again.
Result<std::vector<platform::SocketAddress>> look_up(std::string_view host, std::uint16_t port,
                                                     bool ipv4_only) {
  auto found = platform::look_up(host, port, ipv4_only);
  if (!found) return fail("io: failed to look up \"" + std::string(host) + "\": " + found.error());
  return found;
}

// Drops the first `done` bytes of `first` followed by `second`.
void consume(std::string_view& first, std::string_view& second, std::size_t done) {
  // With 5 bytes in `first` and `done` = 8, 5 come off `first` and 3 off `second`. `done` must not
  // exceed the two sizes together, or the second removal would run past the end.
  std::size_t from_first = std::min(done, first.size());
  first.remove_prefix(from_first);
  second.remove_prefix(done - from_first);
}

}  // namespace

Result<std::vector<std::string>> resolve_addresses(std::string_view host, bool ipv4_only) {
  // Only the address texts are kept, so the port does not matter here and 0 is passed.
  auto found = look_up(host, 0, ipv4_only);
  if (!found) return found.failure();
  std::vector<std::string> addresses;
  for (const auto& address : found.value()) {
    std::string text = platform::address_text(address);
    if (text.empty()) continue;
    // A repeated address is dropped and the first occurrence keeps its place, so a caller trying
    // them in turn does not try one twice.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.push_back(std::move(text));
    }
  }
  if (addresses.empty()) return fail("io: failed to look up \"" + std::string(host) + "\"");
  return addresses;
}

Result<Connection> Connection::open(std::string_view host, std::uint16_t port, Watch* watch) {
  auto found = look_up(host, port, false);
  if (!found) return found.failure();
  const int refused = platform::connection_refused_error();
  int last_error = refused;
  bool every_address_refused = true;
  for (const auto& address : found.value()) {
    platform::SocketHandle socket = platform::no_socket;
    last_error = platform::start_connect(address, socket);
    if (socket != platform::no_socket) {
      // Takes ownership at once: a failed attempt's socket is closed when this object leaves
      // scope, before the next address is tried.
      Connection connection(socket);
      connection.set_watch(watch);
      if (last_error == platform::connect_pending) {
        auto outcome = connection.finish_connect();
        // A failed wait, such as an abandoned one, ends the whole open; only a connect error moves
        // on to the next address.
        if (!outcome) return outcome.failure();
        last_error = outcome.value();
      }
      if (last_error == 0) return connection;
    }
    // One other error is enough to lose the refused kind. If the first address times out and the
    // second refuses, the text is the refusal's but the kind is plain.
    if (last_error != refused) every_address_refused = false;
  }
  return fail(io_error_text(last_error),
              every_address_refused ? FailureKind::connection_refused : FailureKind::plain);
}

namespace {

class SocketConnector final : public Connector {
 public:
  Result<std::unique_ptr<Link>> open(std::string_view host, std::uint16_t port,
                                     Watch* watch) const override {
    auto connection = Connection::open(host, port, watch);
    if (!connection) return std::move(connection).failure();
    return std::unique_ptr<Link>(std::make_unique<Connection>(std::move(connection).value()));
  }
};

}  // namespace

const Connector& system_connector() {
  static const SocketConnector connector;
  return connector;
}

Result<int> Connection::finish_connect() {
  // A failed attempt makes the socket ready too; its error says how it ended.
  auto ready = wait_for_peer(platform::writable);
  if (!ready) return ready.failure();
  return platform::finish_connect(socket_, ready.value());
}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this check, self-assignment would close the socket it then keeps.
  if (this != &other) {
    platform::close_socket(socket_);
    socket_ = other.socket_;
    peer_stopped_reading_ = other.peer_stopped_reading_;
    watch_ = other.watch_;
    other.socket_ = platform::no_socket;
  }
  return *this;
}

Connection::~Connection() {
  platform::close_socket(socket_);
}

Result<unsigned> Connection::wait_for_peer(unsigned wanted) {
  // A watch without `wait_elsewhere` falls through to the local wait, which has no time limit.
  if (watch_ != nullptr && watch_->wait_elsewhere) return watch_->wait_elsewhere(socket_, wanted);
  platform::SocketWait waiting{socket_, wanted, 0};
  if (platform::wait_for_sockets({&waiting, 1}, -1) < 0) {
    return fail(io_error_text(platform::last_socket_error()));
  }
  return waiting.ready;
}

Result<std::size_t> Connection::read(char* buffer, std::size_t capacity) {
  if (watch_ != nullptr) {
    auto ready = wait_for_peer(platform::readable);
    if (!ready) return ready.failure();
  }
  platform::Transfer got = platform::receive_some(socket_, buffer, capacity);
  if (got.error != 0) return fail(io_error_text(got.error));
  return got.bytes;
}

Result<std::size_t> Connection::send_some(std::string_view first, std::string_view second,
                                          bool wait) {
  platform::Transfer sent = platform::send_some(socket_, first, second, wait);
  if (sent.error != 0) {
    // Set before returning because the caller consults it after a failed send to decide whether a
    // reply is still worth reading. A failed wait leaves it unchanged.
    peer_stopped_reading_ = platform::is_peer_gone(sent.error);
    return fail(io_error_text(sent.error));
  }
  return sent.bytes;
}

Result<Done> Connection::write(std::string_view first, std::string_view second) {
  while (!first.empty() || !second.empty()) {
    if (watch_ != nullptr) {
      auto ready = wait_for_peer(platform::writable);
      if (!ready) return ready.failure();
    }
    // With a watch the waiting was done above, so the send must not block outside it; a send of 0
    // bytes just loops back to the wait.
    auto sent = send_some(first, second, watch_ == nullptr);
    if (!sent) return sent.failure();
    consume(first, second, sent.value());
  }
  return Done{};
}

Result<Done> Connection::write_until_answered(std::string_view& first, std::string_view& second) {
  while (!first.empty() || !second.empty()) {
    // Readable wins when both hold: a reply (or the peer's end) makes the rest needless.
    auto ready = wait_for_peer(platform::readable | platform::writable);
    if (!ready) return ready.failure();
    // Success with bytes left in the views tells the caller the peer became readable first. With
    // 500 body bytes unsent, `second` still holds those 500, and the caller can resume with the
    // same views after an interim reply.
    if ((ready.value() & platform::readable) != 0) break;
    // Never blocks, even without a watch: a send stuck on a full socket would miss the reply.
    auto sent = send_some(first, second, false);
    if (!sent) return sent.failure();
    consume(first, second, sent.value());
  }
  return Done{};
}

}  // namespace tessor::backend::http
