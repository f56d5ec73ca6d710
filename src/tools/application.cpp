// The program's way to the application: one call_backend per exchange, at the port kept from
// call to call, which BackendPort follows after a restart.
#include "tools/application.h"

#include "backend/backend_request.h"

namespace tessor::tools {

Result<json::Document> ApplicationAtPort::exchange(std::string_view path, const json::Value& body,
                                                   platform::Watch* watch) {
  return port_.reach(
      [&](std::uint16_t at) { return backend::call_backend(at, path, body, watch, route_); });
}

}  // namespace tessor::tools
