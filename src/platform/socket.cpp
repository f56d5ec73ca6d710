// The socket layer's logic, the same on every system, over the calls in socket_primitives.h.
#include "platform/socket.h"

#include <cstring>

#include "platform/os_error.h"
#include "platform/socket_primitives.h"

namespace tessor::platform {

void primitives::keep_address(std::vector<SocketAddress>& addresses, const void* address,
                              std::size_t size) {
  if (size > sizeof(SocketAddress::storage)) return;
  SocketAddress kept;
  std::memcpy(kept.storage, address, size);
  kept.size = static_cast<std::uint32_t>(size);
  addresses.push_back(kept);
}

IpAddress parse_ip_address(std::string_view text) {
  IpAddress address;
  std::string literal(text);
  if (primitives::ip_from_text(literal, false, address.bytes)) {
    address.size = 4;
  } else if (primitives::ip_from_text(literal, true, address.bytes)) {
    address.size = 16;
  }
  return address;
}

std::string ip_address_text(const IpAddress& address) {
  if (address.size != 4 && address.size != 16) return {};
  return primitives::ip_to_text(address.size == 16, address.bytes);
}

std::string address_text(const SocketAddress& address) {
  return ip_address_text(primitives::ip_of(address));
}

Result<std::vector<SocketAddress>> look_up(std::string_view host, std::uint16_t port,
                                           bool ipv4_only) {
  if (int status = primitives::start_sockets(); status != 0) return fail(os_error_text(status));
  return primitives::resolve(std::string(host), std::to_string(port), ipv4_only);
}

int connect_socket(const SocketAddress& address, SocketHandle& out) {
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
  SocketHandle socket = primitives::open_stream_socket(address);
  if (socket == no_socket) return last_socket_error();
  primitives::set_blocking(socket, false);
  int error = primitives::connect_to(socket, address);
  if (error != 0 && !primitives::is_connect_pending(error)) {
    close_socket(socket);
    return error;
  }
  out = socket;
  if (error != 0) return connect_pending;
  primitives::set_blocking(socket, true);
  return 0;
}

int finish_connect(SocketHandle socket) {
  int error = primitives::pending_error(socket);
  primitives::set_blocking(socket, true);
  return error;
}

int send_all(SocketHandle socket, std::string_view bytes) {
  while (!bytes.empty()) {
    Transfer sent = send_some(socket, bytes);
    if (primitives::is_would_block(sent.error)) {
      SocketWait wait{socket, writable, 0};
      if (wait_for_sockets({&wait, 1}, -1) < 0) return last_socket_error();
      continue;
    }
    if (sent.error != 0) return sent.error;
    bytes.remove_prefix(sent.bytes);
  }
  return 0;
}

Result<SocketHandle> listen_on_loopback(std::uint16_t port, int backlog) {
  if (int status = primitives::start_sockets(); status != 0) return fail(os_error_text(status));
  SocketAddress address = primitives::loopback_address(port);
  SocketHandle socket = primitives::open_stream_socket(address);
  if (socket == no_socket) return fail(os_error_text(last_socket_error()));
  if (int error = primitives::bind_and_listen(socket, address, backlog); error != 0) {
    close_socket(socket);
    return fail(os_error_text(error));
  }
  return socket;
}

}  // namespace tessor::platform
