// --check: what one tool call does, done once for a person: the port file found as the bridge
// finds it, the route chosen as for a call (direct, or the environment's proxy), the listener's
// owner asked, and one list_sessions call on the road every tool call takes. Of the answer only
// its kind and size are told, since it may name hosts and users.
#pragma once

#include <optional>
#include <string>

#include "backend/backend_port.h"
#include "backend/backend_request.h"

namespace tessor::cli {

struct CheckOutcome {
  std::string report;   // lines for standard output
  std::string failure;  // the failure text the bridge would give; empty when Tessor answered
};

// Where the check looks, as the program has it: the process's port file and environment and the
// system's sockets and owner lookup. A test puts in its own route and port file reader; the proxy
// settings are the route's or else read from the environment, once for the whole check.
struct CheckRoad {
  backend::BackendPort::FindPort find_port = backend::find_backend_port;
  std::optional<std::string> (*port_file)() = backend::backend_port_file_path;
  backend::Route route;
};

CheckOutcome run_check(const CheckRoad& road = {});

}  // namespace tessor::cli
