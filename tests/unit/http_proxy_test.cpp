// Tests of proxy selection from the environment (variable order, unusable values, schemes) and
// of NO_PROXY matching.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/http/proxy.h"

namespace {

using tessor::backend::http::no_proxy_matches;
using tessor::backend::http::ProxyKind;
using tessor::backend::http::ProxySettings;

// The environment seen by ProxySettings::from_environment in these tests.
std::map<std::string, std::string> fake_environment;

const char* fake_lookup(const char* name) {
  auto found = fake_environment.find(name);
  return found == fake_environment.end() ? nullptr : found->second.c_str();
}

const char* kind_name(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::http:
      return "http";
    case ProxyKind::socks4:
      return "socks4";
    case ProxyKind::socks4a:
      return "socks4a";
    case ProxyKind::socks5:
      return "socks5";
    case ProxyKind::socks5h:
      return "socks5h";
  }
  return "?";
}

// "direct", "KIND HOST:PORT [USER:PASSWORD]" or "failure: TEXT".
std::string route_for(const std::map<std::string, std::string>& environment,
                      const char* host = "127.0.0.1") {
  fake_environment = environment;
  auto proxy = ProxySettings::from_environment(fake_lookup).proxy_for(host, 8080);
  if (!proxy) return "failure: " + proxy.error();
  if (!proxy.value()) return "direct";
  const auto& p = *proxy.value();
  std::string out =
      std::string(kind_name(p.kind)) + " " + p.url.host + ":" + std::to_string(p.url.port);
  if (!p.url.username.empty() || !p.url.password.empty()) {
    out += " " + p.url.username + ":" + p.url.password;
  }
  return out;
}

TEST(ProxySelection, OrderAndForms) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::string expected;
  } cases[] = {
      {"nothing set", {}, "direct"},
      {"HTTP_PROXY", {{"HTTP_PROXY", "http://p:1"}}, "http p:1"},
      {"http_proxy", {{"http_proxy", "http://p:1"}}, "http p:1"},
      {"ALL_PROXY before all others",
       {{"ALL_PROXY", "http://a:1"},
        {"all_proxy", "http://b:1"},
        {"HTTPS_PROXY", "http://c:1"},
        {"https_proxy", "http://d:1"},
        {"HTTP_PROXY", "http://e:1"},
        {"http_proxy", "http://f:1"}},
       "http a:1"},
      {"all_proxy before HTTPS_PROXY",
       {{"all_proxy", "http://b:1"}, {"HTTPS_PROXY", "http://c:1"}, {"HTTP_PROXY", "http://e:1"}},
       "http b:1"},
      {"HTTPS_PROXY before https_proxy",
       {{"HTTPS_PROXY", "http://c:1"}, {"https_proxy", "http://d:1"}},
       "http c:1"},
      {"https_proxy before HTTP_PROXY",
       {{"https_proxy", "http://d:1"}, {"HTTP_PROXY", "http://e:1"}},
       "http d:1"},
      {"HTTP_PROXY before http_proxy",
       {{"HTTP_PROXY", "http://e:1"}, {"http_proxy", "http://f:1"}},
       "http e:1"},
      {"empty value skipped", {{"ALL_PROXY", ""}, {"HTTP_PROXY", "http://e:1"}}, "http e:1"},
      {"blank value skipped", {{"ALL_PROXY", " \t "}, {"HTTP_PROXY", "http://e:1"}}, "http e:1"},
      {"malformed value skipped",
       {{"ALL_PROXY", "http://:bad"}, {"HTTP_PROXY", "http://e:1"}},
       "http e:1"},
      {"no scheme means http", {{"HTTP_PROXY", "p:3128"}}, "http p:3128"},
      {"white space around the value", {{"HTTP_PROXY", " http://p:3128/ \n"}}, "http p:3128"},
      {"http default port", {{"HTTP_PROXY", "http://p"}}, "http p:80"},
      {"socks5", {{"ALL_PROXY", "socks5://p"}}, "socks5 p:1080"},
      {"socks5h", {{"ALL_PROXY", "SOCKS5H://p:9"}}, "socks5h p:9"},
      {"socks4", {{"ALL_PROXY", "socks4://p:9"}}, "socks4 p:9"},
      {"socks4a", {{"ALL_PROXY", "socks4a://p:9"}}, "socks4a p:9"},
      {"credentials percent-decoded",
       {{"HTTP_PROXY", "http://us%20er:p%40ss@p:1"}},
       "http p:1 us er:p@ss"},
      {"unsupported scheme fails",
       {{"HTTPS_PROXY", "https://p:443"}, {"HTTP_PROXY", "http://e:1"}},
       "failure: unsupported proxy scheme \"https\" in HTTPS_PROXY (supported: http, socks4, "
       "socks4a, socks5, socks5h)"},
      {"NO_PROXY lists the host",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "127.0.0.1"}},
       "direct"},
      {"NO_PROXY also spares an unsupported proxy",
       {{"HTTP_PROXY", "ftp://p:1"}, {"NO_PROXY", "*"}},
       "direct"},
      {"no_proxy when NO_PROXY is absent",
       {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "127.0.0.0/8"}},
       "direct"},
      {"NO_PROXY, even empty, hides no_proxy",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ""}, {"no_proxy", "127.0.0.1"}},
       "http p:1"},
      {"NO_PROXY for other hosts",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "localhost"}},
       "http p:1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_for(c.environment), c.expected) << c.name;
  }
}

TEST(ProxySelection, NoProxyMatching) {
  struct Case {
    const char* list;
    const char* host;
    bool expected;
    std::uint16_t port = 8080;
  } cases[] = {
      {"*", "127.0.0.1", true},
      {"*", "example.com", true},
      {"", "127.0.0.1", false},
      {",, ,", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.2", "127.0.0.1", false},
      {"127.0.0.1:8080", "127.0.0.1", true},
      {"127.0.0.1:8080", "127.0.0.1", false, 9090},
      {"127.0.0.1:8080", "127.0.0.2", false},
      {"127.0.0.0/8:8080", "127.0.0.9", true},
      {"foo:1, 127.0.0.1:8080 ", "127.0.0.1", true},
      {"127.0.0.1:08080", "127.0.0.1", true},
      {"127.0.0.1:", "127.0.0.1", false},
      {"127.0.0.1:http", "127.0.0.1", false},
      {"127.0.0.1:65536", "127.0.0.1", false},
      {"127.0.0.1:123456", "127.0.0.1", false},
      {"[::1]:8080", "::1", true},
      {"[::1]:8080", "::1", false, 9090},
      {"[::1]:", "::1", false},
      {"::1", "::1", true},
      {"localhost:8080", "localhost", true},
      {"localhost:8080", "localhost", false, 80},
      {"example.com.:8080", "a.example.com", true},
      {".example.com:8080", "a.example.com", true},
      {"*:8080", "127.0.0.1", true},
      {" foo , 127.0.0.1 ", "127.0.0.1", true},
      {"127.0.0.0/8", "127.0.0.1", true},
      {"127.0.0.0/8", "127.255.0.9", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"127.0.0.1/32", "127.0.0.1", true},
      {"127.0.0.0/31", "127.0.0.1", true},
      {"127.0.0.2/31", "127.0.0.1", false},
      {"0.0.0.0/0", "127.0.0.1", true},
      {"127.0.0.0/33", "127.0.0.1", false},
      {"127.0.0.0/", "127.0.0.1", false},
      {"127.0.0.0/x", "127.0.0.1", false},
      {"::1/128", "::1", true},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "fec0::1", false},
      {"::/0", "127.0.0.1", false},
      {"[::1]", "::1", true},
      {"0:0:0:0:0:0:0:1", "::1", true},
      {"127.0.0.1", "::1", false},
      {"localhost", "localhost", true},
      {"LOCALHOST", "localhost", true},
      {"localhost", "127.0.0.1", false},
      {"example.com", "example.com", true},
      {"example.com", "a.b.example.com", true},
      {"example.com", "badexample.com", false},
      {".example.com", "example.com", true},
      {".example.com", "a.example.com", true},
      {"*.example.com", "a.example.com", true},
      {"example.com.", "a.example.com", true},
      {"example.com", "example.com.", true},
      {"a.example.com", "example.com", false},
      {"1.0.0.127", "127.0.0.1", false},
      {".", "example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host, c.port), c.expected)
        << "NO_PROXY \"" << c.list << "\", host " << c.host << ", port " << c.port;
  }
}

}  // namespace
