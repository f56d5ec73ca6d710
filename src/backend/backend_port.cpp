// Following the application to a new port: one more read of the port file after a refused
// connection, never a wait and never a third try.
#include "backend/backend_port.h"

namespace tessor::backend {

Result<json::Document> BackendPort::reach(const Exchange& exchange) {
  const std::uint16_t tried = port_;
  Result<json::Document> outcome = exchange(tried);
  if (outcome || outcome.failure_kind() != FailureKind::connection_refused) return outcome;
  // Calls that ran side by side and were refused together read the file once: the first to
  // come back reads it, and the others follow the port it found.
  if (port_ == tried) {
    // The port file's own failure texts say less than the refusal does, and are not passed on.
    Result<std::uint16_t> found = find_port_();
    if (!found || found.value() == tried) return outcome;
    port_ = found.value();
  }
  return exchange(port_);
}

}  // namespace tessor::backend
