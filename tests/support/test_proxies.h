// Loopback proxies for tests: an http:// proxy (absolute-form requests, optional Basic
// credentials) and a SOCKS proxy (versions 4, 4a and 5, optional user name and password). Both
// only ever connect to loopback addresses, record what they were asked for, and stop and join
// their thread when destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "platform/socket.h"

namespace tessor::test {

struct ProxyCredentials {
  std::string username;
  std::string password;
};

// What one client connection asked the proxy for.
struct ProxiedRequest {
  std::string target;       // "host:port" as the client named it (a name, or an address)
  std::string protocol;     // "http", "socks4", "socks4a", "socks5"
  std::string head;         // http: the request head as received, proxy-authorization included
  bool authorised = false;  // the credentials matched (or none were required)
};

class TestProxy {
 public:
  enum class Kind { http, socks };

  // Listens on 127.0.0.1 at an ephemeral port. With `credentials`, an http proxy answers 407
  // without them; a SOCKS5 proxy demands user name and password, and a SOCKS4 proxy the user
  // name as its user id.
  static Result<std::unique_ptr<TestProxy>> start(Kind kind,
                                                  std::optional<ProxyCredentials> credentials = {});
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", to be put behind a scheme.
  std::string address() const;

  std::vector<ProxiedRequest> requests() const;

 private:
  using Socket = platform::SocketHandle;

  TestProxy(Kind kind, std::optional<ProxyCredentials> credentials, Socket listener,
            Socket stop_waiter, Socket stop_sender, std::uint16_t port);
  void serve();
  void serve_connection(Socket client);
  bool serve_http(Socket client, ProxiedRequest& request);
  bool serve_socks(Socket client, ProxiedRequest& request);
  // Copies bytes both ways until either side closes or the proxy stops.
  void relay(Socket client, Socket upstream);
  bool read_exact(Socket socket, char* buffer, std::size_t size);
  void record(ProxiedRequest request);

  Kind kind_;
  std::optional<ProxyCredentials> credentials_;
  Socket listener_;
  Socket stop_waiter_;  // becomes readable when the proxy stops
  Socket stop_sender_;
  std::uint16_t port_;
  mutable std::mutex mutex_;
  std::vector<ProxiedRequest> requests_;
  std::thread thread_;
};

}  // namespace tessor::test
