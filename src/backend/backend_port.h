// The local application's port: found at start-up, then the one value the bridge keeps from call
// to call. When the application has been restarted on another port, the bridge follows it there.
#pragma once

#include <cstdint>
#include <functional>

#include "backend/port_discovery.h"
#include "base/result.h"
#include "json/value.h"

namespace tessor::backend {

// Owned by the entry point and handed down by reference to each tool call.
class BackendPort {
 public:
  // One exchange with the application at `port`, such as call_backend.
  using Exchange = std::function<Result<json::Document>(std::uint16_t port)>;
  // Where the port is read again: find_backend_port, or a test's.
  using FindPort = Result<std::uint16_t> (*)();

  explicit BackendPort(std::uint16_t port, FindPort find_port = find_backend_port)
      : port_(port), find_port_(find_port) {}
  BackendPort(const BackendPort&) = delete;
  BackendPort& operator=(const BackendPort&) = delete;

  std::uint16_t current() const { return port_; }

  // Runs `exchange` at the current port. When the application refused the connection, nothing
  // was sent, so the port file is read again (by find_backend_port's rules): if it names another
  // port, that port is kept from now on and `exchange` runs there once more, and its outcome is
  // the answer. A file that names the same port, or is missing, unreadable or not a port, changes
  // nothing: the first refusal is the answer. Any other failure is the answer as it is, since
  // the request may have reached the application. A refused call that finds the port already
  // changed (by another call, refused beside it, that read the file first) goes there at once.
  Result<json::Document> reach(const Exchange& exchange);

 private:
  std::uint16_t port_;
  FindPort find_port_;
};

}  // namespace tessor::backend
