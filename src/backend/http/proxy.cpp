// Proxy selection. Names are compared without resolving them: "localhost" in NO_PROXY covers the
// name localhost, not the address 127.0.0.1 (write 127.0.0.1 or 127.0.0.0/8 for that).
#include "backend/http/proxy.h"

#include <array>
#include <cstring>
#include <list>

#include "platform/environment.h"
#include "platform/socket.h"

namespace tessor::backend::http {
namespace {

// In order of preference: the first variable holding a usable address wins, so ALL_PROXY beats
// HTTP_PROXY.
constexpr std::array<const char*, 6> proxy_variables = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                        "https_proxy", "HTTP_PROXY", "http_proxy"};

// Changes ASCII letters only, so the result does not depend on the locale.
char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// An IPv4 or IPv6 address in network byte order; size 0 when `text` is not one.
struct IpAddress {
  unsigned char bytes[16] = {};
  std::size_t size = 0;
};

IpAddress parse_ip(std::string_view text) {
  IpAddress address;
  // "[::1]" is read as "::1", the brackets being URL notation and not part of the address.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  platform::IpAddress literal = platform::parse_ip_address(text);
  address.size = literal.size;
  std::memcpy(address.bytes, literal.bytes, sizeof address.bytes);
  return address;
}

bool same_prefix(const IpAddress& a, const IpAddress& b, unsigned bits) {
  std::size_t whole = bits / 8;
  if (std::memcmp(a.bytes, b.bytes, whole) != 0) return false;
  unsigned rest = bits % 8;
  // Also keeps a /128 from reading bytes[16], one past the array.
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// Expects both texts in lower case and the entry without its port. The forms are tried in turn:
// wildcard, network, single address, name.
bool entry_matches(std::string_view entry, std::string_view host, const IpAddress& host_ip) {
  if (entry == "*") return true;
  if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    IpAddress network = parse_ip(entry.substr(0, slash));
    std::string_view bits_text = entry.substr(slash + 1);
    // A host given as a name has size 0 and so matches no network, and IPv4 and IPv6 never match
    // each other. Three digits suffice for the longest prefix, 128.
    if (network.size == 0 || network.size != host_ip.size || bits_text.empty() ||
        bits_text.size() > 3) {
      return false;
    }
    unsigned bits = 0;
    for (char c : bits_text) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + static_cast<unsigned>(c - '0');
    }
    return bits <= network.size * 8 && same_prefix(network, host_ip, bits);
  }
  IpAddress entry_ip = parse_ip(entry);
  if (entry_ip.size != 0) {
    return entry_ip.size == host_ip.size &&
           std::memcmp(entry_ip.bytes, host_ip.bytes, entry_ip.size) == 0;
  }
  if (host_ip.size != 0) return false;
  // "*.example.com", ".example.com" and "example.com" all end up as the last form, which covers
  // the domain itself and its subdomains.
  if (entry.starts_with("*.")) entry.remove_prefix(1);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  // The dot is required so that "example.com" covers api.example.com but not badexample.com. The
  // size test comes first to keep the index from wrapping below zero.
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

// A NO_PROXY entry with its port taken off: "host:port" and "[v6]:port" name one port, other
// forms every port. A bare IPv6 address keeps its colons.
struct NoProxyEntry {
  // A view into the text given to split_port, which must stay unchanged while this is in use.
  std::string_view host;
  std::optional<std::uint16_t> port;
  bool valid = true;  // false when the port is not a port number
};

NoProxyEntry split_port(std::string_view entry) {
  NoProxyEntry split{entry, std::nullopt};
  std::size_t colon = std::string_view::npos;
  if (entry.starts_with('[')) {
    std::size_t close = entry.find(']');
    if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
      colon = close + 1;
    }
  } else if (std::size_t first = entry.find(':');
             first != std::string_view::npos &&
             entry.find(':', first + 1) == std::string_view::npos) {
    colon = first;
  }
  if (colon == std::string_view::npos) return split;
  split.host = entry.substr(0, colon);
  std::string_view digits = entry.substr(colon + 1);
  unsigned value = 0;
  split.valid = !digits.empty() && digits.size() <= 5;
  // Runs on over bad or overlong digits; the unsigned value may then wrap, but `valid` is already
  // false or becomes so.
  for (char c : digits) {
    if (c < '0' || c > '9') split.valid = false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Five digits can still be too large: "99999" is refused here, before the cast would cut it to
  // 16 bits.
  split.valid = split.valid && value <= 65535;
  split.port = static_cast<std::uint16_t>(value);
  return split;
}

}  // namespace

std::optional<Url> parse_proxy_address(std::string_view value) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  auto url = value.find("://") == std::string_view::npos ? parse_url("http://" + std::string(value))
                                                         : parse_url(value);
  // An unusable address looks the same as an empty one, which lets from_environment go on to the
  // next variable.
  if (!url) return std::nullopt;
  return std::move(url).value();
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
  std::string lower_host;
  lower_host.reserve(host.size());
  for (char c : host) lower_host.push_back(to_lower(c));
  if (lower_host.ends_with('.')) lower_host.pop_back();  // "example.com." names example.com
  IpAddress host_ip = parse_ip(lower_host);

  std::string entry;
  while (true) {
    std::size_t comma = no_proxy.find(',');
    std::string_view raw = trim(no_proxy.substr(0, comma));
    entry.clear();
    for (char c : raw) entry.push_back(to_lower(c));
    // `split` points into `entry`, so the buffer is not refilled until the comparison is over.
    NoProxyEntry split = split_port(entry);
    // Done after the port is off, so "example.com.:8080" loses its dot too.
    if (split.host.ends_with('.')) split.host.remove_suffix(1);
    // Empty entries, as in "a,,b", and those with a bad port are passed over without ending the
    // search.
    if (!split.host.empty() && split.valid && (!split.port || *split.port == port) &&
        entry_matches(split.host, lower_host, host_ip)) {
      return true;
    }
    // Tested after the comparison, so the last entry, which has no comma behind it, still counts.
    if (comma == std::string_view::npos) return false;
    no_proxy.remove_prefix(comma + 1);
  }
}

ProxySettings ProxySettings::from_environment(const char* (*lookup)(const char*)) {
  ProxySettings settings;
  for (const char* name : proxy_variables) {
    const char* value = lookup(name);
    if (value == nullptr) continue;
    if (auto url = parse_proxy_address(value)) {
      settings.proxy_ = std::move(url);
      settings.variable_ = name;
      break;
    }
  }
  const char* no_proxy = lookup("NO_PROXY");
  // The lower-case name is asked only when NO_PROXY is unset; a NO_PROXY set to nothing still
  // hides it.
  if (no_proxy == nullptr) no_proxy = lookup("no_proxy");
  if (no_proxy != nullptr) settings.no_proxy_ = no_proxy;
  return settings;
}

ProxySettings ProxySettings::from_process_environment() {
  // Values that are not valid Unicode count as absent. The texts live until the settings have
  // copied what they keep.
  thread_local std::list<std::string> values;
  // The lookup is a plain function pointer, so the lambda cannot capture and reaches `values`
  // through its thread-local storage. A list never moves its elements, which keeps earlier
  // pointers valid as more are added.
  ProxySettings settings = from_environment([](const char* name) -> const char* {
    auto value = platform::environment_variable(name);
    return value ? values.emplace_back(std::move(*value)).c_str() : nullptr;
  });
  values.clear();
  return settings;
}

Result<std::optional<Proxy>> ProxySettings::proxy_for(std::string_view host,
                                                      std::uint16_t port) const {
  // An empty optional means a direct connection. Exempt hosts leave here before the scheme is
  // examined, so an unsupported proxy does not stop them.
  if (!proxy_ || no_proxy_matches(no_proxy_, host, port)) return std::optional<Proxy>();
  Proxy proxy;
  proxy.url = *proxy_;
  const std::string& scheme = proxy.url.scheme;
  if (scheme == "http") {
    proxy.kind = ProxyKind::http;
  } else if (scheme == "socks5") {
    proxy.kind = ProxyKind::socks5;
  } else if (scheme == "socks5h") {
    proxy.kind = ProxyKind::socks5h;
  } else if (scheme == "socks4") {
    proxy.kind = ProxyKind::socks4;
  } else if (scheme == "socks4a") {
    proxy.kind = ProxyKind::socks4a;
  } else {
    // Fails rather than falling back to a direct connection, and names the variable the address
    // came from.
    return fail("unsupported proxy scheme \"" + scheme + "\" in " + variable_ +
                " (supported: http, socks4, socks4a, socks5, socks5h)");
  }
  return std::optional<Proxy>(std::move(proxy));
}

}  // namespace tessor::backend::http
