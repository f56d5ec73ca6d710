// Tests of URL reading and of redirect location resolution.
#include <string>

#include <gtest/gtest.h>

#include "backend/http/url.h"

namespace {

using tessor::backend::http::parse_url;
using tessor::backend::http::remove_dot_segments;
using tessor::backend::http::resolve_location;
using tessor::backend::http::same_origin;
using tessor::backend::http::Url;

// "scheme|user|password|host|port|target|authority", or "failure: TEXT".
std::string describe(const tessor::Result<Url>& url) {
  // A failure becomes text too, so one table can hold good and bad URLs, and the exact wording of
  // each error is checked.
  if (!url) return "failure: " + url.error();
  const Url& u = url.value();
  return u.scheme + "|" + u.username + "|" + u.password + "|" + u.host + "|" +
         std::to_string(u.port) + "|" + u.target + "|" + u.authority();
}

TEST(Url, HostAndPort) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"http://127.0.0.1:8080/x", "127.0.0.1:8080"},
      {"http://127.0.0.1/x", "127.0.0.1:80"},
      {"http://Host.Example:1", "host.example:1"},
      {"http://[::1]:37415/x", "[::1]:37415"},
      {"http://[::1]/", "[::1]:80"},
      {"http://[fe80::1:2]:9", "[fe80::1:2]:9"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.text);
    // value() below needs a successful parse, so a failed row ends the test here.
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url.value().host_and_port(), c.expected) << c.text;
  }
}

// Rows to keep in mind when changing the parser: an empty port means the default, but 0 stays 0.
// User info ends at the last "@", so "a:b@c@h" has the password "b@c". A malformed escape such as
// "%zz" is kept as it stands. The target loses its fragment and gains a "/" when only a query
// follows the host. CR and LF in it become %0D%0A, so a URL cannot break a request line in two.
TEST(Url, Parse) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"http://127.0.0.1:8080/mcp/git/status",
       "http|||127.0.0.1|8080|/mcp/git/status|127.0.0.1:8080"},
      {"http://127.0.0.1/mcp/x", "http|||127.0.0.1|80|/mcp/x|127.0.0.1"},
      {"http://127.0.0.1:80/mcp/x", "http|||127.0.0.1|80|/mcp/x|127.0.0.1"},
      {"http://127.0.0.1:/x", "http|||127.0.0.1|80|/x|127.0.0.1"},
      {"http://127.0.0.1:0/x", "http|||127.0.0.1|0|/x|127.0.0.1:0"},
      {"HTTP://LocalHost:81", "http|||localhost|81|/|localhost:81"},
      {"http://host?query", "http|||host|80|/?query|host"},
      {"http://[::1]:9/a?b=c#frag", "http|||::1|9|/a?b=c|[::1]:9"},
      {"http://[::1]/", "http|||::1|80|/|[::1]"},
      {"http://u%40x:p%3Aw%zz@h:1/", "http|u@x|p:w%zz|h|1|/|h:1"},
      {"http://user@h/", "http|user||h|80|/|h"},
      {"http://a:b@c@h/", "http|a|b@c|h|80|/|h"},
      {"socks5h://proxy", "socks5h|||proxy|1080|/|proxy:1080"},
      {"https://h/", "https|||h|443|/|h:443"},
      {"http://h/a b\"<>|^`{}\\\x7f\xC3\xA9",
       "http|||h|80|/a%20b%22%3C%3E%7C%5E%60%7B%7D%5C%7F%C3%A9|h"},
      {"http://h/a\r\nX-Injected: 1", "http|||h|80|/a%0D%0AX-Injected:%201|h"},
      {"http://h/a/./b/../c", "http|||h|80|/a/c|h"},
      {"127.0.0.1:8080", "failure: URL has no scheme"},
      {"", "failure: URL has no scheme"},
      {"http:/x", "failure: URL has no host"},
      {"http://:80/", "failure: URL has an empty host"},
      {"http:///x", "failure: URL has an empty host"},
      {"http://h:99999/", "failure: invalid port in URL"},
      {"http://h:8a/", "failure: invalid port in URL"},
      {"http://h:-1/", "failure: invalid port in URL"},
      {"http://[::g]/", "failure: invalid IPv6 address in URL"},
      {"http://[::1/", "failure: invalid IPv6 address in URL"},
      {"http://[::1]x/", "failure: invalid character after IPv6 address in URL"},
      {"http://a b/", "failure: invalid character in URL host"},
      {"http://h\xC3\xA9/", "failure: invalid character in URL host"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(parse_url(c.text)), c.expected) << c.text;
  }
}

// The base path is /mcp/a/b, and a relative path replaces its last segment: "c" gives /mcp/a/c and
// "../c" gives /mcp/c. Surplus ".." stops at the root. An empty or fragment-only location keeps
// the base's query, while "?z" replaces just the query.
TEST(Url, ResolveLocation) {
  auto base = parse_url("http://127.0.0.1:8080/mcp/a/b?q=1");
  // Each row below resolves against this one base.
  ASSERT_TRUE(base);
  struct Case {
    const char* location;
    const char* expected;  // without user info, or "failure: TEXT"
  } cases[] = {
      {"http://other:81/x", "http://other:81/x"},
      {"HTTP://Other/x", "http://other/x"},
      {"https://h/", "https://h:443/"},
      {"//other/x?y", "http://other/x?y"},
      {"/c", "http://127.0.0.1:8080/c"},
      {"c", "http://127.0.0.1:8080/mcp/a/c"},
      {"c/", "http://127.0.0.1:8080/mcp/a/c/"},
      {"./c", "http://127.0.0.1:8080/mcp/a/c"},
      {"../c", "http://127.0.0.1:8080/mcp/c"},
      {"../../../../c", "http://127.0.0.1:8080/c"},
      {".", "http://127.0.0.1:8080/mcp/a/"},
      {"..", "http://127.0.0.1:8080/mcp/"},
      {"?z", "http://127.0.0.1:8080/mcp/a/b?z"},
      {"", "http://127.0.0.1:8080/mcp/a/b?q=1"},
      {"#f", "http://127.0.0.1:8080/mcp/a/b?q=1"},
      {"c?d#e", "http://127.0.0.1:8080/mcp/a/c?d"},
      {"/x/./y/../z", "http://127.0.0.1:8080/x/z"},
      {"/a b", "http://127.0.0.1:8080/a%20b"},
      {"http://h:bad/", "failure: invalid port in URL"},
      {"http:nohost", "failure: URL has no host"},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_location(base.value(), c.location);
    std::string got =
        resolved ? resolved.value().without_user_info() : "failure: " + resolved.error();
    EXPECT_EQ(got, c.expected) << c.location;
  }
}

// In the first row "." is dropped and the two ".." take away c and then b, leaving /a/g. A final
// ".." leaves a trailing slash, empty segments survive, and names that merely begin with dots are
// ordinary.
TEST(Url, RemoveDotSegments) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/a/b/c/./../../g", "/a/g"},
      {"/", "/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/a/..", "/"},
      {"/a/b/..", "/a/"},
      {"/a//b", "/a//b"},
      {"/a/b/", "/a/b/"},
      {"/../x", "/x"},
      {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remove_dot_segments(c.path), c.expected) << c.path;
  }
}

TEST(Url, SameOrigin) {
  // Takes value() unchecked, so pass it only texts that parse.
  auto origin = [](const char* text) { return parse_url(text).value(); };
  EXPECT_TRUE(same_origin(origin("http://127.0.0.1:8080/a"), origin("HTTP://127.0.0.1:8080/b?c")));
  // A port left out compares equal to the scheme's default written out.
  EXPECT_TRUE(same_origin(origin("http://h/"), origin("http://h:80/")));
  EXPECT_FALSE(same_origin(origin("http://127.0.0.1:8080/"), origin("http://127.0.0.1:8081/")));
  // Hosts are compared as text, so a loopback address and its usual name differ.
  EXPECT_FALSE(same_origin(origin("http://127.0.0.1:8080/"), origin("http://localhost:8080/")));
  // Host and port 443 agree here, so the scheme alone makes the difference.
  EXPECT_FALSE(same_origin(origin("http://h:443/"), origin("https://h/")));
}

}  // namespace
