// Where the HTTP client's connections come from. A hop needs more of its connection than a byte
// stream: an upload that stops once the peer answers, whether a failed write met a peer that had
// stopped reading, and the socket to ask the system who owns the other end. The program connects
// with sockets; tests and fuzzers put an application of their own behind the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "backend/http/transport.h"
#include "base/result.h"
#include "platform/socket.h"
#include "platform/watch.h"

namespace tessor::backend::http {

class Link : public Transport {
 public:
  // Sends from `first` and then `second` until both are sent or the peer has begun to answer
  // (or closed), whichever comes first; what was sent is dropped from the views.
  virtual Result<Done> write_until_answered(std::string_view& first, std::string_view& second) = 0;
  // Whether the last write failed because the peer had closed or reset the connection; a reply
  // it sent before doing so may still be waiting to be read.
  virtual bool peer_stopped_reading() const = 0;
  // The connected socket, for asking the system about its other end (see peer_owner.h).
  virtual platform::SocketHandle socket() const = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;
  // A link to `host`:`port` whose every wait (the connect's too) goes through `watch` when
  // given. Failures as Connection::open's: the kind connection_refused when every address
  // refused, FailureKind::abandoned when the watch gave the connect up.
  virtual Result<std::unique_ptr<Link>> open(std::string_view host, std::uint16_t port,
                                             platform::Watch* watch) const = 0;
};

// Connection::open.
const Connector& system_connector();

}  // namespace tessor::backend::http
