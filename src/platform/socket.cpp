// The socket layer's logic, the same on every system, over the calls in socket_primitives.h.
#include "platform/socket.h"

#include <cstring>

#include "platform/os_error.h"
#include "platform/socket_primitives.h"
#include "platform/socket_system.h"

namespace tessor::platform {
namespace {

// Adds a system address to `addresses`, unless it is larger than SocketAddress holds.
void keep_address(std::vector<SocketAddress>& addresses, const void* address, std::size_t size) {
  // The copy below goes into a fixed 128-byte buffer, so the size is checked first. A larger
  // address is dropped without an error, which means a successful lookup can return fewer
  // addresses than the resolver gave, or none.
  if (size > sizeof(SocketAddress::storage)) return;
  SocketAddress kept;
  std::memcpy(kept.storage, address, size);
  kept.size = static_cast<std::uint32_t>(size);
  addresses.push_back(kept);
}

// Whether `text` is an address of the one family; its bytes (4 or 16) in `bytes`.
bool ip_from_text(const std::string& text, bool ipv6, unsigned char* bytes) {
  // inet_pton gives 1 for success, 0 for text that is no address of the family and -1 for an
  // unsupported family, so a plain truth test would take -1 for success.
  return inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), bytes) == 1;
}

// The address's usual text; empty when the system cannot write it.
std::string ip_to_text(bool ipv6, const unsigned char* bytes) {
  // INET6_ADDRSTRLEN counts the terminating null and is the longer of the two families' limits, so
  // one buffer serves both.
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, text, sizeof text) == nullptr) return {};
  return text;
}

// The host part of a resolved address.
IpAddress ip_of(const SocketAddress& address) {
  const auto* generic = reinterpret_cast<const sockaddr*>(address.storage);
  IpAddress ip;
  if (generic->sa_family == AF_INET) {
    ip.size = 4;
    std::memcpy(ip.bytes, &reinterpret_cast<const sockaddr_in*>(generic)->sin_addr, 4);
  } else {
    // Whatever is not AF_INET is read as IPv6, so only addresses of these two families may come
    // here; read_address checks that for connected sockets.
    ip.size = 16;
    std::memcpy(ip.bytes, &reinterpret_cast<const sockaddr_in6*>(generic)->sin6_addr, 16);
  }
  return ip;
}

// The port of a resolved or read address.
std::uint16_t port_of(const SocketAddress& address) {
  const auto* generic = reinterpret_cast<const sockaddr*>(address.storage);
  return generic->sa_family == AF_INET
             ? ntohs(reinterpret_cast<const sockaddr_in*>(generic)->sin_port)
             : ntohs(reinterpret_cast<const sockaddr_in6*>(generic)->sin6_port);
}

// The address a socket is bound to, or that of its peer; false when it cannot be read or is not
// an IP address.
bool read_address(SocketHandle socket, bool of_peer, SocketAddress& out) {
  // Goes in as the room available, 128 bytes, and comes back as the size the system wrote.
  socklen_t length = sizeof out.storage;
  auto* generic = reinterpret_cast<sockaddr*>(out.storage);
  int status = of_peer ? ::getpeername(native_socket(socket), generic, &length)
                       : ::getsockname(native_socket(socket), generic, &length);
  if (status != 0) return false;
  out.size = static_cast<std::uint32_t>(length);
  return generic->sa_family == AF_INET || generic->sa_family == AF_INET6;
}

// The resolver's addresses for a host and a numeric port, in its order.
Result<std::vector<SocketAddress>> resolve(const std::string& host, const std::string& port,
                                           bool ipv4_only) {
  addrinfo hints{};
  hints.ai_family = ipv4_only ? AF_INET : AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int status = 0;
  do {
    status = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  } while (status != 0 && primitives::is_resolver_interrupted(status));
  if (status != 0) return fail(primitives::resolver_error_text(status));
  std::vector<SocketAddress> addresses;
  // Each entry is copied, so the result stays valid after the resolver's list is freed.
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    keep_address(addresses, a->ai_addr, a->ai_addrlen);
  }
  freeaddrinfo(list);
  return addresses;
}

}  // namespace

SocketAddress primitives::loopback_address(std::uint16_t port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  // The address and port are stored in network byte order: INADDR_LOOPBACK is 0x7f000001, which
  // must lie in memory as 127, 0, 0, 1.
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SocketAddress address;
  std::memcpy(address.storage, &target, sizeof target);
  address.size = sizeof target;
  return address;
}

IpAddress parse_ip_address(std::string_view text) {
  IpAddress address;
  // inet_pton needs a null-terminated string, which a string_view does not promise.
  std::string literal(text);
  if (ip_from_text(literal, false, address.bytes)) {
    address.size = 4;
  } else if (ip_from_text(literal, true, address.bytes)) {
    address.size = 16;
  }
  return address;
}

std::string ip_address_text(const IpAddress& address) {
  if (address.size != 4 && address.size != 16) return {};
  return ip_to_text(address.size == 16, address.bytes);
}

IpAddress without_ipv4_mapping(const IpAddress& address) {
  static constexpr unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address.size != 16 || std::memcmp(address.bytes, mapped_prefix, 12) != 0) return address;
  IpAddress ipv4;
  ipv4.size = 4;
  std::memcpy(ipv4.bytes, address.bytes + 12, 4);
  return ipv4;
}

bool bound_address_serves(const IpAddress& bound, const IpAddress& target) {
  static constexpr unsigned char zeros[16] = {};
  const IpAddress at = without_ipv4_mapping(bound);
  const IpAddress wanted = without_ipv4_mapping(target);
  if (wanted.size != 4 && wanted.size != 16) return false;
  if (at.size == wanted.size && std::memcmp(at.bytes, wanted.bytes, at.size) == 0) return true;
  // The wildcards: 0.0.0.0 carries IPv4 only; :: carries both families.
  if (at.size == 4) return wanted.size == 4 && std::memcmp(at.bytes, zeros, 4) == 0;
  return at.size == 16 && std::memcmp(at.bytes, zeros, 16) == 0;
}

std::string address_text(const SocketAddress& address) {
  return ip_address_text(ip_of(address));
}

Result<std::vector<SocketAddress>> look_up(std::string_view host, std::uint16_t port,
                                           bool ipv4_only) {
  if (int status = primitives::start_sockets(); status != 0) return fail(os_error_text(status));
  return resolve(std::string(host), std::to_string(port), ipv4_only);
}

bool connection_ends(SocketHandle connected, ConnectionEnd& ours, ConnectionEnd& theirs) {
  SocketAddress local;
  SocketAddress peer;
  // Both ends are read before either output is written, so a failure leaves the caller's values as
  // they were.
  if (!read_address(connected, false, local) || !read_address(connected, true, peer)) return false;
  ours = ConnectionEnd{ip_of(local), port_of(local)};
  theirs = ConnectionEnd{ip_of(peer), port_of(peer)};
  return true;
}

std::uint16_t local_port(SocketHandle socket) {
  SocketAddress address;
  // Tells which port the system chose after listening on port 0; a result of 0 means the address
  // could not be read.
  return read_address(socket, false, address) ? port_of(address) : 0;
}

void set_no_delay(SocketHandle socket) {
  int one = 1;
  ::setsockopt(native_socket(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
}

void reset_on_close(SocketHandle socket) {
  // Lingering switched on with a time of zero seconds is what makes the close drop unsent data and
  // send a reset.
  linger hard{1, 0};
  ::setsockopt(native_socket(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
               sizeof hard);
}

int connect_socket(const SocketAddress& address, SocketHandle& out) {
  // Set before anything can fail, so the caller never finds a stale handle after an error.
  out = no_socket;
  if (int status = primitives::start_sockets(); status != 0) return status;
  SocketHandle socket = primitives::open_stream_socket(address);
  if (socket == no_socket) return last_socket_error();
  if (int error = primitives::connect_to(socket, address); error != 0) {
    close_socket(socket);
    return error;
  }
  out = socket;
  return 0;
}

int start_connect(const SocketAddress& address, SocketHandle& out) {
  out = no_socket;
  if (int status = primitives::start_sockets(); status != 0) return status;
  SocketHandle socket = primitives::open_stream_socket(address, false);
  if (socket == no_socket) return last_socket_error();
  int error = primitives::connect_to(socket, address);
  // A pending attempt is no failure: the socket stays open and goes to the caller still
  // non-blocking, to be switched back by finish_connect. Only a connection made at once is
  // switched back here.
  if (error != 0 && !primitives::is_connect_pending(error)) {
    close_socket(socket);
    return error;
  }
  out = socket;
  if (error != 0) return connect_pending;
  primitives::set_blocking(socket, true);
  return 0;
}

// The test on `ready` is exact: 2 (writable) gives success without asking the system, while 3
// (readable too) asks for the pending error. The socket is not closed on failure; that stays with
// the caller.
int finish_connect(SocketHandle socket, unsigned ready) {
  // Writable alone is a connection made; a failed attempt also shows as readable (an error or
  // a hang-up), and its error says how it ended.
  int error = ready == writable ? 0 : primitives::pending_error(socket);
  primitives::set_blocking(socket, true);
  return error;
}

int send_all(SocketHandle socket, std::string_view bytes) {
  while (!bytes.empty()) {
    Transfer sent = send_some(socket, bytes);
    // No bytes were taken, so the same ones are tried again once there is room. The wait has no
    // time limit.
    if (primitives::is_would_block(sent.error)) {
      SocketWait wait{socket, writable, 0};
      if (wait_for_sockets({&wait, 1}, -1) < 0) return last_socket_error();
      continue;
    }
    if (sent.error != 0) return sent.error;
    // One send may take only a part: if 4 of 10 bytes go, the next round starts at the fifth.
    // After an error the caller is not told how much had already gone out.
    bytes.remove_prefix(sent.bytes);
  }
  return 0;
}

Result<SocketHandle> listen_on_loopback(std::uint16_t port, int backlog) {
  if (int status = primitives::start_sockets(); status != 0) return fail(os_error_text(status));
  SocketAddress address = primitives::loopback_address(port);
  SocketHandle socket = primitives::open_stream_socket(address);
  if (socket == no_socket) return fail(os_error_text(last_socket_error()));
  // The error code is held in a variable before the socket is closed, so closing cannot replace
  // it.
  if (int error = primitives::bind_and_listen(socket, address, backlog); error != 0) {
    close_socket(socket);
    return fail(os_error_text(error));
  }
  return socket;
}

}  // namespace tessor::platform
