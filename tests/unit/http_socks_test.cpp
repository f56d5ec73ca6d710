// Tests of the SOCKS handshakes against scripted proxy replies held in memory: the bytes sent,
// the replies accepted, and the failure texts.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "backend/http/socks.h"

namespace {

using tessor::Result;
using tessor::backend::http::Done;
using tessor::backend::http::parse_url;
using tessor::backend::http::Proxy;
using tessor::backend::http::ProxyKind;
using tessor::backend::http::socks_connect;
using tessor::backend::http::Transport;

// Replies with `replies` (then the end of the stream) and records every byte written.
class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(std::string replies) : replies_(std::move(replies)) {}

  Result<std::size_t> read(char* buffer, std::size_t capacity) override {
    // One byte at a time: the handshake must not read past its own reply.
    std::size_t n = std::min<std::size_t>({capacity, 1, replies_.size() - position_});
    std::copy_n(replies_.data() + position_, n, buffer);
    position_ += n;
    return n;
  }
  Result<Done> write(std::string_view first, std::string_view second) override {
    written_ += first;
    written_ += second;
    return Done{};
  }

  const std::string& written() const { return written_; }
  std::string unread() const { return replies_.substr(position_); }

 private:
  std::string replies_;
  std::size_t position_ = 0;
  std::string written_;
};

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

Proxy proxy(ProxyKind kind, const char* url) {
  return Proxy{kind, parse_url(url).value()};
}

TEST(Socks, Handshakes) {
  const std::string v5_ok = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  const std::string v4_ok = bytes({0, 0x5A, 0, 0, 0, 0, 0, 0});
  const std::string to_local = bytes({1, 127, 0, 0, 1, 0x1F, 0x90});  // 127.0.0.1:8080
  const std::string tunnel = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    Proxy proxy;
    std::string host;
    std::string replies;
    std::string expected_written;
    std::string expected;  // "ok" or the failure text
  } cases[] = {
      {"socks5, address", proxy(ProxyKind::socks5, "socks5://p"), "127.0.0.1",
       bytes({5, 0}) + v5_ok, bytes({5, 1, 0}) + bytes({5, 1, 0}) + to_local, "ok"},
      {"socks5h, address stays an address", proxy(ProxyKind::socks5h, "socks5h://p"), "127.0.0.1",
       bytes({5, 0}) + v5_ok, bytes({5, 1, 0}) + bytes({5, 1, 0}) + to_local, "ok"},
      {"socks5h, name goes to the proxy", proxy(ProxyKind::socks5h, "socks5h://p"), "app.test",
       bytes({5, 0}) + v5_ok,
       bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 8}) + "app.test" + bytes({0x1F, 0x90}), "ok"},
      {"socks5, IPv6", proxy(ProxyKind::socks5, "socks5://p"), "::1", bytes({5, 0}) + v5_ok,
       bytes({5, 1, 0, 5, 1, 0, 4}) + std::string(15, '\0') + bytes({1, 0x1F, 0x90}), "ok"},
      {"socks5, user and password", proxy(ProxyKind::socks5, "socks5://us%3Ar:pw@p"), "127.0.0.1",
       bytes({5, 2, 1, 0}) + v5_ok,
       bytes({5, 2, 0, 2, 1, 4}) + "us:r" + bytes({2}) + "pw" + bytes({5, 1, 0}) + to_local, "ok"},
      {"socks5, credentials offered, none needed", proxy(ProxyKind::socks5, "socks5://u:pw@p"),
       "127.0.0.1", bytes({5, 0}) + v5_ok, bytes({5, 2, 0, 2}) + bytes({5, 1, 0}) + to_local, "ok"},
      {"socks5, name as bound address", proxy(ProxyKind::socks5, "socks5://p"), "127.0.0.1",
       bytes({5, 0, 5, 0, 0, 3, 4}) + "abcd" + bytes({0, 80}),
       bytes({5, 1, 0}) + bytes({5, 1, 0}) + to_local, "ok"},
      {"socks5, IPv6 bound address", proxy(ProxyKind::socks5, "socks5://p"), "127.0.0.1",
       bytes({5, 0, 5, 0, 0, 4}) + std::string(18, '\0'),
       bytes({5, 1, 0}) + bytes({5, 1, 0}) + to_local, "ok"},
      {"socks5, wrong password", proxy(ProxyKind::socks5, "socks5://u:bad@p"), "127.0.0.1",
       bytes({5, 2, 1, 1}), bytes({5, 2, 0, 2, 1, 1}) + "u" + bytes({3}) + "bad",
       "proxy: the SOCKS5 proxy rejected the user name or password"},
      {"socks5, password wanted but none given", proxy(ProxyKind::socks5, "socks5://p"),
       "127.0.0.1", bytes({5, 2}), bytes({5, 1, 0}),
       "proxy: the SOCKS5 proxy accepts none of the offered authentication methods"},
      {"socks5, no method acceptable", proxy(ProxyKind::socks5, "socks5://p"), "127.0.0.1",
       bytes({5, 0xFF}), bytes({5, 1, 0}),
       "proxy: the SOCKS5 proxy accepts none of the offered authentication methods"},
      {"socks5, connection refused", proxy(ProxyKind::socks5, "socks5://p"), "127.0.0.1",
       bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), bytes({5, 1, 0}) + bytes({5, 1, 0}) + to_local,
       "proxy: the SOCKS5 proxy could not connect: connection refused"},
      {"socks5, not allowed", proxy(ProxyKind::socks5, "socks5://p"), "127.0.0.1",
       bytes({5, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), bytes({5, 1, 0}) + bytes({5, 1, 0}) + to_local,
       "proxy: the SOCKS5 proxy could not connect: connection not allowed by ruleset"},
      {"socks5, bad bound address type", proxy(ProxyKind::socks5, "socks5://p"), "127.0.0.1",
       bytes({5, 0, 5, 0, 0, 9}), bytes({5, 1, 0}) + bytes({5, 1, 0}) + to_local,
       "proxy: invalid address type in the SOCKS5 reply"},
      {"socks5, proxy speaks another version", proxy(ProxyKind::socks5, "socks5://p"), "127.0.0.1",
       bytes({4, 0}), bytes({5, 1, 0}), "proxy: the proxy does not speak SOCKS5"},
      {"socks5, proxy closes", proxy(ProxyKind::socks5, "socks5://p"), "127.0.0.1", bytes({5}),
       bytes({5, 1, 0}), "proxy: the SOCKS proxy closed the connection during the handshake"},
      {"socks5, reply cut short", proxy(ProxyKind::socks5, "socks5://p"), "127.0.0.1",
       bytes({5, 0, 5, 0, 0, 1, 127}), bytes({5, 1, 0}) + bytes({5, 1, 0}) + to_local,
       "proxy: the SOCKS proxy closed the connection during the handshake"},
      {"socks4, address", proxy(ProxyKind::socks4, "socks4://p"), "127.0.0.1", v4_ok,
       bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1, 0}), "ok"},
      {"socks4, user id", proxy(ProxyKind::socks4, "socks4://ident@p"), "127.0.0.1", v4_ok,
       bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1}) + "ident" + bytes({0}), "ok"},
      {"socks4a, name", proxy(ProxyKind::socks4a, "socks4a://p"), "app.test", v4_ok,
       bytes({4, 1, 0x1F, 0x90, 0, 0, 0, 1, 0}) + "app.test" + bytes({0}), "ok"},
      {"socks4a, address stays an address", proxy(ProxyKind::socks4a, "socks4a://p"), "127.0.0.1",
       v4_ok, bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1, 0}), "ok"},
      {"socks4, rejected", proxy(ProxyKind::socks4, "socks4://p"), "127.0.0.1",
       bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}), bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1, 0}),
       "proxy: the SOCKS4 proxy rejected or could not make the connection"},
      {"socks4, ident failure", proxy(ProxyKind::socks4, "socks4://p"), "127.0.0.1",
       bytes({0, 0x5D, 0, 0, 0, 0, 0, 0}), bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1, 0}),
       "proxy: the SOCKS4 proxy could not confirm the user id"},
      {"socks4, garbage reply", proxy(ProxyKind::socks4, "socks4://p"), "127.0.0.1",
       bytes({'H', 'T', 'T', 'P', '/', '1', '.', '1'}), bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1, 0}),
       "proxy: the proxy does not speak SOCKS4"},
      {"socks4, IPv6 target", proxy(ProxyKind::socks4, "socks4://p"), "::1", "", "",
       "proxy: SOCKS4 cannot reach IPv6 addresses"},
      // A NUL would end the user id or name early: the proxy would read another destination.
      {"socks4a, NUL in the user id", proxy(ProxyKind::socks4a, "socks4a://x%00evil.test%00@p"),
       "app.test", "", "", "proxy: SOCKS4 user id must not contain a NUL byte"},
      {"socks4, NUL in the user id", proxy(ProxyKind::socks4, "socks4://x%00y@p"), "127.0.0.1", "",
       "", "proxy: SOCKS4 user id must not contain a NUL byte"},
      {"socks4a, NUL in the name", proxy(ProxyKind::socks4a, "socks4a://p"),
       std::string("app.test\0evil.test", 18), "", "",
       "proxy: host name must not contain a NUL byte for SOCKS4a"},
  };
  for (const Case& c : cases) {
    // After a successful handshake the tunnel's first bytes follow at once; after a failing
    // one the proxy says nothing more.
    ScriptedTransport link(c.expected == "ok" ? c.replies + tunnel : c.replies);
    auto done = socks_connect(link, c.proxy, c.host, 8080);
    EXPECT_EQ(done ? "ok" : done.error(), c.expected) << c.name;
    EXPECT_EQ(link.written(), c.expected_written) << c.name;
    if (done) {
      EXPECT_EQ(link.unread(), tunnel) << c.name << ": the tunnel's bytes stay unread";
    }
  }
}

TEST(Socks, OverlongCredentialsAreRefusedBeforeSending) {
  std::string url = "socks5://" + std::string(256, 'u') + ":pw@p";
  ScriptedTransport link("");
  auto done = socks_connect(link, proxy(ProxyKind::socks5, url.c_str()), "127.0.0.1", 1);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "proxy: SOCKS5 user name and password must be at most 255 bytes each");
  EXPECT_EQ(link.written(), "");
}

}  // namespace
