// Following the application to a new port: one more read of the port file after a refused
// connection, never a wait and never a third try.
#include "backend/backend_port.h"

namespace tessor::backend {

Result<json::Document> BackendPort::reach(const Exchange& exchange) {
  Result<json::Document> outcome = exchange(port_);
  if (outcome || outcome.failure_kind() != FailureKind::connection_refused) return outcome;
  // The port file's own failure texts say less than the refusal does, and are not passed on.
  Result<std::uint16_t> found = find_port_();
  if (!found || found.value() == port_) return outcome;
  port_ = found.value();
  return exchange(port_);
}

}  // namespace tessor::backend
