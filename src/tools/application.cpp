#include "tools/application.h"

#include "backend/backend_request.h"

namespace tessor::tools {

Result<json::Document> ApplicationAtPort::exchange(std::string_view path, const json::Value& body,
                                                   platform::Watch* watch) {
  return port_.reach(
      [&](std::uint16_t at) { return backend::call_backend(at, path, body, watch); });
}

}  // namespace tessor::tools
