// SOCKS handshakes (versions 4, 4a, 5 and 5 with remote name resolution) that turn a connection
// to a proxy into a tunnel to the target host.
#pragma once

#include "backend/http/proxy.h"
#include "backend/http/transport.h"
#include "backend/http/url.h"
#include "base/result.h"

namespace tessor::backend::http {

// Runs the handshake for `proxy` (a SOCKS kind) over `link`, asking for `host`:`port`. socks4
// and socks5 resolve names here; socks4a and socks5h pass them to the proxy. Failure texts
// start with "proxy: " (or "io: " when the link itself fails).
Result<Done> socks_connect(Transport& link, const Proxy& proxy, std::string_view host,
                           std::uint16_t port);

}  // namespace tessor::backend::http
