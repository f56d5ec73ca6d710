// The proxy a request goes through, chosen from the environment the way command-line HTTP tools
// do: the first proxy variable holding an address, unless NO_PROXY lists the target host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http/url.h"
#include "base/result.h"

namespace tessor::backend::http {

enum class ProxyKind { http, socks4, socks4a, socks5, socks5h };

struct Proxy {
  ProxyKind kind = ProxyKind::http;
  Url url;  // host, port and credentials of the proxy
};

// The proxy variables as read at the start of one call.
class ProxySettings {
 public:
  // Reads ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy (first with an
  // address wins) and NO_PROXY, or no_proxy when NO_PROXY is absent. `lookup` stands for getenv.
  static ProxySettings from_environment(const char* (*lookup)(const char*));
  static ProxySettings from_process_environment();

  // The proxy for a request to `host`: nothing when the connection goes direct, a failure when
  // the configured proxy has a scheme the client cannot speak.
  Result<std::optional<Proxy>> proxy_for(std::string_view host, std::uint16_t port) const;
  // The variable the proxy came from ("HTTP_PROXY"), empty when none holds one.
  const std::string& source() const { return variable_; }

 private:
  std::optional<Url> proxy_;
  std::string variable_;  // where proxy_ came from, for failure texts
  std::string no_proxy_;
};

// A proxy variable's value as a URL ("http://" assumed when it names no scheme), or nothing when
// it holds no usable address.
std::optional<Url> parse_proxy_address(std::string_view value);

// Whether a NO_PROXY list (comma-separated: "*", host names, domain suffixes with or without a
// leading dot, IP addresses, CIDR ranges such as 127.0.0.0/8) covers `host` at `port`. An entry
// "host:port" or "[v6]:port" covers that one port of the host, any other entry every port.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::uint16_t port);

}  // namespace tessor::backend::http
