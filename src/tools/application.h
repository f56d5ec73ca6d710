// The application that tool calls reach in the program: the local application at the port found
// at start-up, followed to its new port after a restart. Made by the entry point; the protocol
// layer sees only the Application it is.
#pragma once

#include <cstdint>

#include "backend/backend_port.h"
#include "backend/backend_request.h"
#include "tools/tool_calls.h"

namespace tessor::tools {

class ApplicationAtPort final : public Application {
 public:
  explicit ApplicationAtPort(std::uint16_t port) : port_(port) {}
  // The same, reached by `route` and followed by what `find_port` reads (tests, fuzzers).
  ApplicationAtPort(std::uint16_t port, backend::Route route,
                    backend::BackendPort::FindPort find_port)
      : port_(port, find_port), route_(route) {}

  // call_backend at the port, which it follows when the application has moved.
  Result<json::Document> exchange(std::string_view path, const json::Value& body,
                                  platform::Watch* watch) override;

  backend::BackendPort& port() { return port_; }

 private:
  backend::BackendPort port_;
  backend::Route route_;
};

}  // namespace tessor::tools
