// The test proxies. One thread serves connections one after another (the bridge opens one at a
// time); every wait also watches a stop socket, so destruction never hangs on a silent peer.
#include "test_proxies.h"

#include <cctype>
#include <cstring>

namespace tessor::test {
namespace {

using platform::SocketHandle;
using platform::SocketWait;

// Bytes are shifted in at the bottom and taken out six bits at a time from the top; the mask hides
// bits already used. "a:b" is 61 3A 62, which gives the values 24, 19, 41, 34 and the text "YTpi".
std::string to_base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(buffer >> bits) & 63];
    }
  }
  // Leftover bits are filled up with zeros on the right: "a" leaves 01, which becomes 010000 = 16
  // = 'Q', and padding gives "YQ==".
  if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

bool write_all(SocketHandle socket, std::string_view bytes) {
  return platform::send_all(socket, bytes) == 0;
}

// Judges the text alone, so connect_loopback can refuse a host before any look-up. The SOCKS5
// reply uses it too, to pick its error code.
bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

// Connects to a loopback host; no_socket when the host is elsewhere or nothing listens.
SocketHandle connect_loopback(const std::string& host, std::uint16_t port) {
  if (!is_loopback_host(host)) return platform::no_socket;
  auto found = platform::look_up(host, port, false);
  if (!found.ok()) return platform::no_socket;
  for (const auto& address : found.value()) {
    SocketHandle socket = platform::no_socket;
    if (platform::connect_socket(address, socket) == 0) return socket;
  }
  return platform::no_socket;
}

// Takes the raw address bytes of a SOCKS request; `size` is 4 for IPv4 or 16 for IPv6.
std::string ip_text(const unsigned char* bytes, std::size_t size) {
  platform::IpAddress address;
  address.size = size;
  std::memcpy(address.bytes, bytes, size);
  return platform::ip_address_text(address);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Without the cast, a byte above 127 could reach tolower as a negative value, which is
  // undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits "host:port" or "[v6]:port" (port 80 when absent).
void split_authority(std::string_view authority, std::string& host, std::uint16_t& port) {
  port = 80;
  std::size_t colon = authority.rfind(':');
  std::size_t bracket = authority.rfind(']');
  // A colon starts a port only when it stands after any ']'. In "[::1]" the last colon is at 2 and
  // the bracket at 4, so the port stays 80; "[::1]:8080" gives 8080.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    port = static_cast<std::uint16_t>(std::stoi(std::string(authority.substr(colon + 1))));
    authority = authority.substr(0, colon);
  }
  if (authority.size() >= 2 && authority.front() == '[') {
    authority = authority.substr(1, authority.size() - 2);
  }
  host = authority;
}

}  // namespace

// Opens the sockets before the object exists, so a failure comes back as an error and not as a
// half-made proxy. Until then nothing owns the listener, which is why it is closed by hand when
// the stop pair fails.
Result<std::unique_ptr<TestProxy>> TestProxy::start(Kind kind,
                                                    std::optional<ProxyCredentials> credentials) {
  auto listener = platform::listen_on_loopback(0, 16);
  if (!listener.ok()) return fail("cannot listen on 127.0.0.1: " + listener.error());
  auto stop = platform::socket_pair();
  if (!stop.ok()) {
    platform::close_socket(listener.value());
    return fail("cannot make the stop signal: " + stop.error());
  }
  return std::unique_ptr<TestProxy>(new TestProxy(kind, std::move(credentials), listener.value(),
                                                  stop.value().second, stop.value().first,
                                                  platform::local_port(listener.value())));
}

TestProxy::TestProxy(Kind kind, std::optional<ProxyCredentials> credentials, Socket listener,
                     Socket stop_waiter, Socket stop_sender, std::uint16_t port)
    : kind_(kind),
      credentials_(std::move(credentials)),
      listener_(listener),
      stop_waiter_(stop_waiter),
      stop_sender_(stop_sender),
      port_(port) {
  // The thread starts in the body, after the initialisers have run, because serve uses the sockets
  // straight away.
  thread_ = std::thread([this] { serve(); });
}

// The byte is never read, so the stop socket stays readable and every wait on the way out sees it:
// relay or read_exact returns first, then serve. The sockets are closed only after the join, when
// the thread no longer uses them.
TestProxy::~TestProxy() {
  (void)platform::send_all(stop_sender_, "x");
  thread_.join();
  platform::close_socket(listener_);
  platform::close_socket(stop_waiter_);
  platform::close_socket(stop_sender_);
}

std::string TestProxy::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

// Returns a copy made under the lock, so a test can look through it while the proxy thread adds
// more.
std::vector<ProxiedRequest> TestProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestProxy::record(ProxiedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

void TestProxy::serve() {
  while (true) {
    SocketWait waiting[2] = {{listener_, platform::readable, 0},
                             {stop_waiter_, platform::readable, 0}};
    if (platform::wait_for_sockets(waiting, -1) < 0) return;
    // Stop is looked at before the listener, so a connection that is already waiting is not taken
    // once destruction has begun.
    if (waiting[1].ready != 0) return;
    SocketHandle client = platform::accept_connection(listener_);
    // A failed accept does not end the proxy; it goes back to waiting.
    if (client == platform::no_socket) continue;
    serve_connection(client);
    platform::close_socket(client);
  }
}

void TestProxy::serve_connection(Socket client) {
  ProxiedRequest request;
  if (kind_ == Kind::http) {
    serve_http(client, request);
  } else {
    serve_socks(client, request);
  }
}

// Waits before each receive so that a stop can break in. False stands alike for a stop, a closed
// connection and an error, and the buffer may then be partly filled. A size of 0 succeeds without
// touching the socket, which empty SOCKS fields rely on.
bool TestProxy::read_exact(Socket socket, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    SocketWait waiting[2] = {{socket, platform::readable, 0},
                             {stop_waiter_, platform::readable, 0}};
    if (platform::wait_for_sockets(waiting, -1) < 0) return false;
    if (waiting[1].ready != 0) return false;
    platform::Transfer n = platform::receive_some(socket, buffer + got, size - got);
    if (n.bytes == 0) return false;
    got += n.bytes;
  }
  return true;
}

// Serves one request: reads the head, checks the credentials, connects to the target, sends the
// rewritten head and leaves all further bytes to relay.
bool TestProxy::serve_http(Socket client, ProxiedRequest& request) {
  request.protocol = "http";
  std::string received;
  std::size_t head_end = std::string::npos;
  char block[4096];
  while (head_end == std::string::npos) {
    // Reading single bytes stops exactly after the blank line, so body bytes stay in the socket
    // for relay. A head that grows past 65536 bytes is given up.
    if (received.size() > 65536 || !read_exact(client, block, 1)) return false;
    received += block[0];
    if (received.ends_with("\r\n\r\n")) head_end = received.size();
  }
  request.head = received;

  // "METHOD http://authority/path HTTP/1.1"
  std::size_t line_end = received.find("\r\n");
  std::string line = received.substr(0, line_end);
  std::size_t first_space = line.find(' ');
  std::size_t last_space = line.rfind(' ');
  std::string method = line.substr(0, first_space);
  std::string uri = line.substr(first_space + 1, last_space - first_space - 1);
  std::string version = line.substr(last_space + 1);
  std::string authority;
  std::string path = "/";
  if (uri.starts_with("http://")) {
    std::size_t slash = uri.find('/', 7);
    authority = uri.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    if (slash != std::string::npos) path = uri.substr(slash);
  }
  request.target = authority;

  // Header lines, without proxy-authorization, which is for this hop only.
  std::string forwarded_headers;
  std::string authorization;
  std::size_t pos = line_end + 2;
  // Stops short of the last two bytes, the CRLF of the blank line, which is written anew after the
  // forwarded headers.
  while (pos < received.size() - 2) {
    std::size_t end = received.find("\r\n", pos);
    std::string header = received.substr(pos, end - pos + 2);
    pos = end + 2;
    // Only the name is compared in lower case; the value is cut from the original because base64
    // depends on case. 20 is the length of the name with its colon, and the resize drops the CRLF.
    if (lower(header).starts_with("proxy-authorization:")) {
      authorization = header.substr(20);
      while (!authorization.empty() && authorization.front() == ' ') authorization.erase(0, 1);
      authorization.resize(authorization.size() - 2);
      continue;
    }
    forwarded_headers += header;
  }
  // Without credentials every request passes, whatever it sends. Otherwise the text must match
  // exactly: user "a" with password "b" needs "Basic YTpi".
  request.authorised =
      !credentials_ ||
      authorization == "Basic " + to_base64(credentials_->username + ":" + credentials_->password);
  if (!request.authorised) {
    record(request);
    write_all(client,
              "HTTP/1.1 407 Proxy Authentication Required\r\ncontent-length: 0\r\n"
              "connection: close\r\n\r\n");
    return false;
  }
  std::string host;
  std::uint16_t port = 80;
  if (!authority.empty()) split_authority(authority, host, port);
  // Recorded before any reply goes out, so a test that has its answer also finds the request in
  // requests().
  record(request);
  SocketHandle upstream = authority.empty() ? platform::no_socket : connect_loopback(host, port);
  // An empty authority, a host that is not loopback and a failed connection all end in the same
  // 502.
  if (upstream == platform::no_socket) {
    write_all(client, "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    return false;
  }
  write_all(upstream, method + " " + path + " " + version + "\r\n" + forwarded_headers + "\r\n");
  relay(client, upstream);
  platform::close_socket(upstream);
  return true;
}

// The first byte is the protocol version and picks the dialogue: 4 covers SOCKS4 and SOCKS4a, 5 is
// SOCKS5, and anything else drops the connection without a reply.
bool TestProxy::serve_socks(Socket client, ProxiedRequest& request) {
  char version = 0;
  if (!read_exact(client, &version, 1)) return false;
  std::string host;
  std::uint16_t port = 0;
  // Lengths and ports are taken from the unsigned view, where a byte above 127 does not turn
  // negative. The longest read is 255 methods behind their count byte.
  unsigned char buffer[512];
  char* bytes = reinterpret_cast<char*>(buffer);

  if (version == 4) {
    if (!read_exact(client, bytes, 7)) return false;
    // The seven bytes are the command, the port with its high byte first, and the address. Port
    // bytes 1F 90 give 0x1F90 = 8080.
    port = static_cast<std::uint16_t>(buffer[1] << 8 | buffer[2]);
    host = ip_text(buffer + 3, 4);
    // An address 0.0.0.x with x not zero marks SOCKS4a: the host name follows the user id, each
    // ended by a zero byte, and replaces the address.
    bool named = buffer[3] == 0 && buffer[4] == 0 && buffer[5] == 0 && buffer[6] != 0;
    std::string user_id;
    char c = 0;
    while (read_exact(client, &c, 1) && c != 0) user_id += c;
    if (named) {
      host.clear();
      while (read_exact(client, &c, 1) && c != 0) host += c;
    }
    request.protocol = named ? "socks4a" : "socks4";
    request.target = host + ":" + std::to_string(port);
    // SOCKS4 carries a user id but no password, so only the user name is compared.
    request.authorised = !credentials_ || user_id == credentials_->username;
    record(request);
    SocketHandle upstream = request.authorised ? connect_loopback(host, port) : platform::no_socket;
    // The length is given because the text starts with a zero byte and would otherwise come out
    // empty. 5B refuses and 5A grants; a wrong user gets the same refusal as an unreachable host.
    std::string reply("\x00\x5B\x00\x00\x00\x00\x00\x00", 8);
    if (upstream != platform::no_socket) reply[1] = '\x5A';
    write_all(client, reply);
    if (upstream == platform::no_socket) return false;
    relay(client, upstream);
    platform::close_socket(upstream);
    return true;
  }

  if (version != 5) return false;
  request.protocol = "socks5";
  // The second read uses the count that the first one stored, which works because || runs from
  // left to right.
  if (!read_exact(client, bytes, 1) || !read_exact(client, bytes + 1, buffer[0])) return false;
  std::string_view methods(bytes + 1, buffer[0]);
  if (credentials_) {
    // Method 2 is user name and password, method 0 is no authentication. A client that does not
    // offer the one needed here gets FF and leaves no record.
    if (methods.find('\x02') == std::string_view::npos) {
      write_all(client, std::string("\x05\xFF", 2));
      return false;
    }
    write_all(client, std::string("\x05\x02", 2));
    // RFC 1929: version 1, user name, password.
    if (!read_exact(client, bytes, 2)) return false;
    // buffer[0] is the version of the login message and buffer[1] the length of the name; the
    // password's length comes in a byte of its own after the name.
    std::string user(buffer[1], '\0');
    if (!read_exact(client, user.data(), user.size()) || !read_exact(client, bytes, 1)) {
      return false;
    }
    std::string password(buffer[0], '\0');
    if (!read_exact(client, password.data(), password.size())) return false;
    request.authorised = user == credentials_->username && password == credentials_->password;
    write_all(client, request.authorised ? std::string("\x01\x00", 2) : std::string("\x01\x01", 2));
    if (!request.authorised) {
      // The client has not named its destination yet, so a failed login is recorded with an empty
      // target.
      record(request);
      return false;
    }
  } else {
    if (methods.find('\x00') == std::string_view::npos) {
      write_all(client, std::string("\x05\xFF", 2));
      return false;
    }
    write_all(client, std::string("\x05\x00", 2));
    request.authorised = true;
  }

  if (!read_exact(client, bytes, 4)) return false;
  // The four bytes are version, command, a reserved byte and the address type: 1 for IPv4, 4 for
  // IPv6, 3 for a name behind a length byte.
  unsigned char type = buffer[3];
  if (type == 1 || type == 4) {
    std::size_t size = type == 1 ? 4 : 16;
    if (!read_exact(client, bytes, size)) return false;
    host = ip_text(buffer, size);
  } else if (type == 3) {
    if (!read_exact(client, bytes, 1)) return false;
    host.assign(buffer[0], '\0');
    if (!read_exact(client, host.data(), host.size())) return false;
  } else {
    return false;
  }
  if (!read_exact(client, bytes, 2)) return false;
  port = static_cast<std::uint16_t>(buffer[0] << 8 | buffer[1]);
  // The brackets keep the port apart from the colons of an IPv6 address, as in "[::1]:8080".
  request.target = (type == 4 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  record(request);

  SocketHandle upstream = connect_loopback(host, port);
  // Reply codes: 0 success, 2 not allowed (not loopback), 5 refused.
  std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  // Code 5 covers every failure for a loopback host, a failed look-up included. The address and
  // port in the reply stay zero.
  if (upstream == platform::no_socket) reply[1] = is_loopback_host(host) ? '\x05' : '\x02';
  write_all(client, reply);
  if (upstream == platform::no_socket) return false;
  relay(client, upstream);
  platform::close_socket(upstream);
  return true;
}

// Copies bytes both ways until a stop, an error or the end of either stream. One side's end
// finishes both directions; the handler then closes `upstream`, and serve closes `client`.
void TestProxy::relay(Socket client, Socket upstream) {
  char block[65536];
  while (true) {
    SocketWait waiting[3] = {{client, platform::readable, 0},
                             {upstream, platform::readable, 0},
                             {stop_waiter_, platform::readable, 0}};
    if (platform::wait_for_sockets(waiting, -1) < 0) return;
    if (waiting[2].ready != 0) return;
    // Each ready side moves at most one block per round, so a busy direction cannot starve the
    // other.
    for (int i = 0; i < 2; ++i) {
      if (waiting[i].ready == 0) continue;
      Socket from = i == 0 ? client : upstream;
      Socket to = i == 0 ? upstream : client;
      platform::Transfer n = platform::receive_some(from, block, sizeof block);
      if (n.bytes == 0) return;
      if (!write_all(to, std::string_view(block, n.bytes))) return;
    }
  }
}

}  // namespace tessor::test
