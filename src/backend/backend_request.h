// One tool call's exchange with the local application: POST the arguments as compact JSON to
// http://127.0.0.1:PORT + path and unwrap the reply envelope {"ok","data","error"}.
#pragma once

#include <cstdint>
#include <string_view>

#include "backend/http/link.h"
#include "backend/http/peer_owner.h"
#include "backend/http/proxy.h"
#include "base/result.h"
#include "json/value.h"
#include "platform/watch.h"

namespace tessor::backend {

// How call_backend reaches the application: in the program, through the system's sockets, with
// the proxy settings read from the environment for each call and the owner of the listener asked
// of the system. Tests and fuzzers put their own in.
struct Route {
  const http::Connector* connector = &http::system_connector();
  const http::OwnerLookup* owners = &http::system_owner_lookup();
  const http::ProxySettings* proxies = nullptr;  // nullptr: the environment's, read for each call
};

// Success carries the reply's document with the envelope's `data` as its root (null when
// absent); failure carries the text shown to the MCP client, of the kind connection_refused
// when the application refused the connection (nothing was sent). Waits without a time limit,
// but for what `watch` (when given) says: an exchange given up there fails with
// FailureKind::abandoned, and its text is for no one.
Result<json::Document> call_backend(std::uint16_t port, std::string_view path,
                                    const json::Value& arguments, platform::Watch* watch = nullptr,
                                    const Route& route = {});

}  // namespace tessor::backend
