// The SOCKS handshakes. Each step is one write and one or two exact reads; the proxy's reply
// address is read and dropped, the tunnel starts right after it.
#include "backend/http/socks.h"

#include <cstring>
#include <string>

#include "backend/http/connection.h"
#include "platform/socket.h"

namespace tessor::backend::http {
namespace {

// Puts the "proxy: " prefix on whatever the handshake itself refuses. Failures of the link are
// returned as they came instead, so callers can tell the two apart by their text.
Failure proxy_failure(std::string_view what) {
  return fail("proxy: " + std::string(what));
}

// Loops because one read may return fewer bytes than asked for. It never requests more than the
// `size - got` bytes still missing, so whatever the target host sends right after the handshake
// stays in `link` for the user of the tunnel. An early end of the stream is a failure, so on
// success the buffer is filled completely.
Result<Done> read_exact(Transport& link, unsigned char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    auto read = link.read(reinterpret_cast<char*>(buffer) + got, size - got);
    if (!read) return read.failure();
    if (read.value() == 0) {
      return proxy_failure("the SOCKS proxy closed the connection during the handshake");
    }
    got += read.value();
  }
  return Done{};
}

Result<Done> send(Transport& link, const std::string& bytes) {
  return link.write(bytes);
}

// High byte first, as both SOCKS versions expect: port 8080 is 0x1F90 and goes out as 1F 90.
void put_port(std::string& out, std::uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

struct Address {
  std::size_t size = 0;  // 4 or 16, 0 when the host is a name
  unsigned char bytes[16] = {};
};

Address literal_address(std::string_view host) {
  Address address;
  platform::IpAddress literal = platform::parse_ip_address(host);
  address.size = literal.size;
  // Copies all 16 bytes whatever the size, so callers must go by `size`: after an IPv4 literal
  // just the first 4 bytes are the address.
  std::memcpy(address.bytes, literal.bytes, sizeof address.bytes);
  return address;
}

// Resolves a name on this side, for the proxy kinds that take addresses only. The client hands
// over addresses already, trying each in turn; this covers other callers with the first one.
Result<Address> resolve(std::string_view host, bool ipv4_only) {
  Address address = literal_address(host);
  if (address.size != 0) return address;
  auto found = resolve_addresses(host, ipv4_only);
  if (!found) return found.failure();
  // A successful lookup must hold at least one entry for `front()`. The entry is an address in
  // text form, so it goes through literal_address to become bytes.
  return literal_address(found.value().front());
}

std::string_view socks5_reply_text(unsigned char code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

Result<Done> socks5_authenticate(Transport& link, const Url& proxy_url) {
  const std::string& user = proxy_url.username;
  const std::string& password = proxy_url.password;
  // Either one alone is enough to offer a login; the empty one is then sent with length 0.
  bool with_password = !user.empty() || !password.empty();
  // Each length travels in a single byte, where 256 would turn into 0. Checking here also means
  // that nothing has been sent yet when this fails.
  if (user.size() > 255 || password.size() > 255) {
    return proxy_failure("SOCKS5 user name and password must be at most 255 bytes each");
  }
  // Version 5, the number of methods, then the methods: 0 is no authentication, 2 is user name and
  // password. The explicit lengths are needed because the literals contain NUL bytes, where
  // construction from a plain C string would stop.
  std::string greeting =
      with_password ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto sent = send(link, greeting); !sent) return sent;
  unsigned char choice[2];
  if (auto got = read_exact(link, choice, 2); !got) return got;
  if (choice[0] != 5) return proxy_failure("the proxy does not speak SOCKS5");
  if (choice[1] == 0) return Done{};
  // Covers 0xFF, the proxy's "no acceptable method", and also a proxy that picks the password
  // method although it was not offered.
  if (choice[1] != 2 || !with_password) {
    return proxy_failure("the SOCKS5 proxy accepts none of the offered authentication methods");
  }
  // Login version 1, then each field behind its length byte: user "bob" with password "pw" becomes
  // 01 03 b o b 02 p w.
  std::string login;
  login.push_back('\x01');
  login.push_back(static_cast<char>(user.size()));
  login += user;
  login.push_back(static_cast<char>(password.size()));
  login += password;
  if (auto sent = send(link, login); !sent) return sent;
  unsigned char verdict[2];
  if (auto got = read_exact(link, verdict, 2); !got) return got;
  if (verdict[1] != 0) return proxy_failure("the SOCKS5 proxy rejected the user name or password");
  return Done{};
}

// Builds the whole request before authenticating, so a failed name lookup or an overlong name is
// reported without a byte sent to the proxy. The order on the wire is still greeting, optional
// login, request.
Result<Done> socks5_connect(Transport& link, const Proxy& proxy, std::string_view host,
                            std::uint16_t port) {
  std::string request("\x05\x01\x00", 3);
  Address address = literal_address(host);
  if (address.size == 0 && proxy.kind == ProxyKind::socks5) {
    auto resolved = resolve(host, false);
    if (!resolved) return resolved.failure();
    address = resolved.value();
  }
  // The address type byte tells the proxy how many bytes follow: 1 for 4 bytes, 4 for 16, and 3
  // for a name behind its own length byte. "example.com" is sent as 03 0B and its 11 characters.
  if (address.size == 4) {
    request.push_back('\x01');
    request.append(reinterpret_cast<const char*>(address.bytes), 4);
  } else if (address.size == 16) {
    request.push_back('\x04');
    request.append(reinterpret_cast<const char*>(address.bytes), 16);
  } else {
    if (host.size() > 255) return proxy_failure("host name too long for SOCKS5");
    request.push_back('\x03');
    request.push_back(static_cast<char>(host.size()));
    request += host;
  }
  put_port(request, port);

  if (auto authenticated = socks5_authenticate(link, proxy.url); !authenticated) {
    return authenticated;
  }
  if (auto sent = send(link, request); !sent) return sent;
  unsigned char reply[4];
  if (auto got = read_exact(link, reply, 4); !got) return got;
  if (reply[0] != 5) return proxy_failure("the proxy does not speak SOCKS5");
  // Checked before the bound address is looked at, so after a refusal the rest of the reply stays
  // unread and the link cannot be used as a tunnel.
  if (reply[1] != 0) {
    return proxy_failure("the SOCKS5 proxy could not connect: " +
                         std::string(socks5_reply_text(reply[1])));
  }
  std::size_t bound_size = 0;
  if (reply[3] == 1) {
    bound_size = 4;
  } else if (reply[3] == 4) {
    bound_size = 16;
  } else if (reply[3] == 3) {
    unsigned char length = 0;
    if (auto got = read_exact(link, &length, 1); !got) return got;
    bound_size = length;
  } else {
    return proxy_failure("invalid address type in the SOCKS5 reply");
  }
  // The largest reply tail is a 255-byte name plus the 2 port bytes, 257 in total. The tail must
  // be consumed exactly: a byte left over would look like the start of the target's answer.
  unsigned char bound[258];
  return read_exact(link, bound, bound_size + 2);
}

// The SOCKS4 request puts the port before the address, then the user id closed by a NUL, and for
// socks4a the host name closed by another. The proxy URL's password is not used, as this version
// has no field for it.
Result<Done> socks4_connect(Transport& link, const Proxy& proxy, std::string_view host,
                            std::uint16_t port) {
  std::string request("\x04\x01", 2);
  put_port(request, port);
  Address address = literal_address(host);
  bool send_name = false;
  if (address.size == 16) return proxy_failure("SOCKS4 cannot reach IPv6 addresses");
  if (address.size == 0) {
    // With socks4a the name is left to the proxy; `address` stays empty and is not read below.
    if (proxy.kind == ProxyKind::socks4a) {
      send_name = true;
    } else {
      auto resolved = resolve(host, true);
      if (!resolved) return resolved.failure();
      address = resolved.value();
    }
  }
  // Both end at a NUL: one inside would end them early, and the proxy would read the rest as
  // something else (another destination, say).
  if (proxy.url.username.find('\0') != std::string::npos) {
    return proxy_failure("SOCKS4 user id must not contain a NUL byte");
  }
  if (send_name && host.find('\0') != std::string_view::npos) {
    return proxy_failure("host name must not contain a NUL byte for SOCKS4a");
  }
  if (send_name) {
    // 0.0.0.1: "the name follows", as SOCKS4a defines it.
    request.append("\x00\x00\x00\x01", 4);
  } else {
    request.append(reinterpret_cast<const char*>(address.bytes), 4);
  }
  request += proxy.url.username;
  request.push_back('\0');
  if (send_name) {
    request += host;
    request.push_back('\0');
  }
  if (auto sent = send(link, request); !sent) return sent;
  // The reply has a fixed 8 bytes. Just the first two are examined, but all are read so that the
  // tunnel starts at the next byte.
  unsigned char reply[8];
  if (auto got = read_exact(link, reply, 8); !got) return got;
  if (reply[0] != 0 && reply[0] != 4) return proxy_failure("the proxy does not speak SOCKS4");
  switch (reply[1]) {
    case 0x5A:
      return Done{};
    case 0x5B:
      return proxy_failure("the SOCKS4 proxy rejected or could not make the connection");
    case 0x5C:
    case 0x5D:
      return proxy_failure("the SOCKS4 proxy could not confirm the user id");
    default:
      return proxy_failure("invalid SOCKS4 reply");
  }
}

}  // namespace

Result<Done> socks_connect(Transport& link, const Proxy& proxy, std::string_view host,
                           std::uint16_t port) {
  // Any kind other than these two takes the SOCKS4 path, so an http proxy must not get here, and a
  // newly added kind needs its own branch.
  if (proxy.kind == ProxyKind::socks5 || proxy.kind == ProxyKind::socks5h) {
    return socks5_connect(link, proxy, host, port);
  }
  return socks4_connect(link, proxy, host, port);
}

}  // namespace tessor::backend::http
