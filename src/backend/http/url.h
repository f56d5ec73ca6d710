// Absolute URLs as the client needs them (scheme, user info, host, port, request target), and
// the resolution of a redirect's location against the URL it came from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::backend::http {

struct Url {
  std::string scheme;        // lower case
  std::string username;      // percent-decoded
  std::string password;      // percent-decoded
  std::string host;          // lower case; an IPv6 address without its brackets
  std::uint16_t port = 0;    // as written, or the scheme's default
  std::string target = "/";  // path and query, as sent on a request line; never empty

  // "host" or "host:port" ("[v6]" bracketed), the port left out when it is 80: the host header.
  std::string authority() const;
  // "host:port" ("[v6]:port" for IPv6), the port always written: for texts that name a server.
  std::string host_and_port() const;
  // "scheme://" + authority() + target, without user info.
  std::string without_user_info() const;
};

bool same_origin(const Url& a, const Url& b);

// Reads an absolute URL that has an authority ("scheme://[user[:password]@]host[:port][/...]").
// The fragment is dropped; bytes not allowed in a request target are percent-encoded.
Result<Url> parse_url(std::string_view text);

// Resolves a redirect location (absolute, scheme-relative, absolute-path or relative reference)
// against the URL of the request that was redirected.
Result<Url> resolve_location(const Url& base, std::string_view location);

// Removes "." and ".." segments from a path, as reference resolution does.
std::string remove_dot_segments(std::string_view path);

}  // namespace tessor::backend::http
