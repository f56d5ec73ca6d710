// Tests of the request head bytes: direct, without a body after a redirect, and through an
// http:// proxy.
#include <string>

#include <gtest/gtest.h>

#include "backend/http/request_head.h"
#include "base/base64.h"

namespace {

using tessor::base64_encode;
using tessor::backend::http::parse_url;
using tessor::backend::http::request_head_bytes;
using tessor::backend::http::RequestHead;
using tessor::backend::http::Url;

TEST(RequestHead, Bytes) {
  Url app = parse_url("http://127.0.0.1:8080/mcp/terminal/read").value();
  Url app80 = parse_url("http://127.0.0.1:80/mcp/git/status").value();
  Url v6 = parse_url("http://[::1]:9/a?b").value();
  Url proxy = parse_url("http://127.0.0.1:3128").value();
  Url proxy_with_user = parse_url("http://al%20ice:s%3Acret@127.0.0.1:3128").value();
  Url proxy_user_only = parse_url("http://bob@127.0.0.1:3128").value();

  const std::string tail =
      "accept: */*\r\naccept-encoding: gzip\r\n"
      "user-agent: tessor-mcp-bridge/1.0.0\r\n";
  struct Case {
    const char* name;
    RequestHead head;
    std::string expected;
  } cases[] = {
      {"post",
       {"POST", &app, true, "application/json", 17, nullptr},
       "POST /mcp/terminal/read HTTP/1.1\r\nhost: 127.0.0.1:8080\r\n"
       "content-type: application/json\r\ncontent-length: 17\r\n" +
           tail + "\r\n"},
      {"port 80 left out of host",
       {"POST", &app80, true, "application/json", 0, nullptr},
       "POST /mcp/git/status HTTP/1.1\r\nhost: 127.0.0.1\r\n"
       "content-type: application/json\r\ncontent-length: 0\r\n" +
           tail + "\r\n"},
      {"get without body",
       {"GET", &v6, false, {}, 0, nullptr},
       "GET /a?b HTTP/1.1\r\nhost: [::1]:9\r\n" + tail + "\r\n"},
      {"through a proxy",
       {"POST", &app, true, "application/json", 2, &proxy},
       "POST http://127.0.0.1:8080/mcp/terminal/read HTTP/1.1\r\nhost: 127.0.0.1:8080\r\n"
       "content-type: application/json\r\ncontent-length: 2\r\n" +
           tail + "\r\n"},
      {"through a proxy with credentials",
       {"POST", &app80, true, "application/json", 2, &proxy_with_user},
       "POST http://127.0.0.1/mcp/git/status HTTP/1.1\r\nhost: 127.0.0.1\r\n"
       "content-type: application/json\r\ncontent-length: 2\r\n" +
           tail + "proxy-authorization: Basic " + base64_encode("al ice:s:cret") + "\r\n\r\n"},
      {"proxy user without password",
       {"GET", &app, false, {}, 0, &proxy_user_only},
       "GET http://127.0.0.1:8080/mcp/terminal/read HTTP/1.1\r\nhost: 127.0.0.1:8080\r\n" + tail +
           "proxy-authorization: Basic Ym9iOg==\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_head_bytes(c.head), c.expected) << c.name;
  }
}

}  // namespace
