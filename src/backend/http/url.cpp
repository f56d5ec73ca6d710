// URL reading and reference resolution for request targets, redirect locations and proxy
// addresses. Only what an http:// client and its proxies need: no IDN, no zone identifiers.
#include "backend/http/url.h"

#include <vector>

#include "platform/socket.h"

namespace tessor::backend::http {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Returns -1 for anything that is not a hex digit, which percent_decode uses to recognise broken
// escapes.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape is decoded when both digits exist and are valid; otherwise the '%' is kept as an
    // ordinary character. "%41" gives "A", while "%4" and "%zz" come out unchanged. The result can
    // hold any byte, NUL included.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Bytes that may not stand as they are in a request target: controls, space, non-ASCII and the
// characters URLs exclude. Encoding them keeps a hostile location from splitting the request
// line.
bool needs_encoding(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

std::string encode_target(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // '%' is not in the encoded set, so existing escapes are not escaped twice and encoding a
    // finished target again changes nothing. A space becomes %20.
    if (needs_encoding(c)) {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The length of a scheme followed by ':' at the start of `text`, or 0 when there is none.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    // Stopping at any other character keeps a colon later in a path from counting: "img/a:b" has
    // no scheme because '/' comes first.
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme.starts_with("socks")) return 1080;
  return 0;
}

bool is_host_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
}

// Fills url.host and url.port from "host", "host:port", "[v6]" or "[v6]:port". Returns the
// failure text, empty on success.
std::string read_host_and_port(std::string_view text, Url& url) {
  std::string_view host;
  std::string_view rest;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return "invalid IPv6 address in URL";
    host = text.substr(1, close - 1);
    // The host is stored without its brackets; host_and_port puts them back.
    if (platform::parse_ip_address(host).size != 16) return "invalid IPv6 address in URL";
    rest = text.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return "invalid character after IPv6 address in URL";
  } else {
    std::size_t colon = text.find(':');
    host = text.substr(0, colon);
    // `rest` keeps its leading ':', in both branches, so the port code below handles names and
    // IPv6 addresses alike.
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    if (host.empty()) return "URL has an empty host";
    for (char c : host) {
      if (!is_host_char(c)) return "invalid character in URL host";
    }
  }
  url.host.clear();
  url.host.reserve(host.size());
  for (char c : host) url.host.push_back(to_lower(c));

  // Needs url.scheme to be set already, in lower case. The default stands when no port is given or
  // when nothing follows the colon, as in "host:".
  url.port = default_port(url.scheme);
  if (rest.size() > 1) {
    unsigned value = 0;
    for (char c : rest.substr(1)) {
      if (!is_digit(c)) return "invalid port in URL";
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Tested after every digit so that `value` cannot overflow: it is at most 65535 before a
      // step and at most 655359 after it. Leading zeros are accepted.
      if (value > 65535) return "invalid port in URL";
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  return {};
}

// Splits "path?query#fragment" into path and query (with its '?'), dropping the fragment.
void split_reference(std::string_view text, std::string_view& path, std::string_view& query) {
  // The fragment goes first, so a '?' inside it does not start a query: "/a#b?c" has path "/a" and
  // no query.
  text = text.substr(0, text.find('#'));
  std::size_t question = text.find('?');
  path = text.substr(0, question);
  query = question == std::string_view::npos ? std::string_view() : text.substr(question);
}

std::string make_target(std::string_view path, std::string_view query) {
  // Dot segments are removed from the path alone, before the query is attached, so "/../" inside a
  // query stays as written.
  std::string target = remove_dot_segments(path);
  if (target.empty() || target[0] != '/') target.insert(target.begin(), '/');
  target += query;
  return encode_target(target);
}

}  // namespace

std::string Url::authority() const {
  std::string out = host_and_port();
  // Searching from the end finds the colon before the port, not one inside an IPv6 address:
  // "[::1]:80" becomes "[::1]".
  if (port == 80) out.erase(out.rfind(':'));  // the default port is left out
  return out;
}

std::string Url::host_and_port() const {
  std::string out;
  // A colon in the host marks an IPv6 address, since read_host_and_port refuses colons in names.
  // Without the brackets the port could not be told from the address.
  bool v6 = host.find(':') != std::string::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string Url::without_user_info() const {
  return scheme + "://" + authority() + target;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

Result<Url> parse_url(std::string_view text) {
  Url url;
  std::size_t scheme_size = scheme_length(text);
  if (scheme_size == 0) return fail("URL has no scheme");
  url.scheme.reserve(scheme_size);
  for (char c : text.substr(0, scheme_size)) url.scheme.push_back(to_lower(c));
  std::string_view rest = text.substr(scheme_size + 1);
  if (!rest.starts_with("//")) return fail("URL has no host");
  rest.remove_prefix(2);

  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // The last '@' ends the user info, so an unescaped '@' in a password does not become part of the
  // host.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user_info = authority.substr(0, at);
    std::size_t colon = user_info.find(':');
    // Split at the first colon and decoded afterwards, so a user name can contain a colon written
    // as %3A, and a password may contain plain ones.
    url.username = percent_decode(user_info.substr(0, colon));
    if (colon != std::string_view::npos) url.password = percent_decode(user_info.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  if (std::string problem = read_host_and_port(authority, url); !problem.empty()) {
    return fail(std::move(problem));
  }

  std::string_view path;
  std::string_view query;
  split_reference(after, path, query);
  url.target = make_target(path, query);
  return url;
}

Result<Url> resolve_location(const Url& base, std::string_view location) {
  if (scheme_length(location) != 0) return parse_url(location);
  // A location such as "//other/path" names a new host and takes just the scheme from the base.
  if (location.starts_with("//")) return parse_url(base.scheme + ":" + std::string(location));

  std::string_view path;
  std::string_view query;
  split_reference(location, path, query);

  std::string_view base_path;
  std::string_view base_query;
  split_reference(base.target, base_path, base_query);

  // The remaining forms stay on the same host, so scheme, host, port and user info are copied from
  // the base and the target alone is replaced.
  Url url = base;
  if (path.empty()) {
    // An empty path keeps the base path, and the base query too unless the location brings its
    // own: against "/a?x", "?y" gives "/a?y" and "#top" gives "/a?x".
    url.target = make_target(base_path, query.empty() ? base_query : query);
  } else if (path[0] == '/') {
    url.target = make_target(path, query);
  } else {
    // Replaces what follows the last '/' of the base path: "/a/b" with "../c" merges to "/a/../c",
    // which make_target reduces to "/c".
    std::string merged(base_path.substr(0, base_path.rfind('/') + 1));
    merged += path;
    url.target = make_target(merged, query);
  }
  return url;
}

std::string remove_dot_segments(std::string_view path) {
  // Segments kept so far, each with its leading '/'; ".." pops one. Linear in the path.
  std::vector<std::string_view> kept;
  bool absolute = path.starts_with('/');
  std::string_view rest = absolute ? path.substr(1) : path;
  bool trailing_slash = false;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (segment == ".") {
      // A dot segment at the end still names a directory, so the result needs a closing slash:
      // "/a/b/.." becomes "/a/", not "/a".
      trailing_slash = last;
    } else if (segment == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
      trailing_slash = last;
    } else {
      // Empty segments are kept as well. This preserves double slashes and the final slash of
      // "/a/", whose last segment is empty.
      kept.push_back(segment);
      trailing_slash = false;
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0 || absolute) out += '/';
    out += kept[i];
  }
  if (trailing_slash) out += '/';
  return out;
}

}  // namespace tessor::backend::http
