// The HTTP client and call_backend against loopback servers: the request on the wire, reply
// kinds, redirects and their limits, proxies (http, SOCKS4/4a/5/5h) from the environment, and
// the failure texts with their prefixes.
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend_request.h"
#include "backend/http/client.h"
#include "json/writer.h"
#include "platform/environment.h"
#include "platform/os_error.h"
#include "platform/socket.h"
#include "scripted_server.h"
#include "support/loopback.h"
#include "support/test_proxies.h"

namespace {

using tessor::backend::call_backend;
using tessor::backend::http::post;
using tessor::backend::http::ProxySettings;
using tessor::sim::EarlyReply;
using tessor::sim::Framing;
using tessor::sim::RecordedRequest;
using tessor::sim::ScriptedReply;
using tessor::sim::ScriptedServer;
using tessor::test::ProxyCredentials;
using tessor::test::TestProxy;
namespace json = tessor::json;

// A failed start gives a null pointer and no test failure, so the caller chooses: most tests
// assert on it, while the port 80 test skips. Callers that leave the port at 0 read the one in use
// back from the server.
std::unique_ptr<ScriptedServer> start_server(std::uint16_t port = 0) {
  auto server = ScriptedServer::start(port);
  if (!server) return nullptr;
  return std::move(server).value();
}

// The start error is reported with EXPECT_TRUE because ASSERT_TRUE returns nothing from its
// enclosing function and so cannot be used in one that returns a value.
std::unique_ptr<TestProxy> start_proxy(TestProxy::Kind kind,
                                       std::optional<ProxyCredentials> credentials = {}) {
  auto proxy = TestProxy::start(kind, std::move(credentials));
  EXPECT_TRUE(proxy) << proxy.error();
  return std::move(proxy).value();
}

using tessor::test::unused_port;

// The system's text for a refused connection, with its code (111 on Linux, 10061 on Windows).
std::string refused_text() {
  return tessor::platform::os_error_text(tessor::platform::connection_refused_error());
}

// Proxy settings as if the environment held exactly `variables`.
std::map<std::string, std::string> fake_environment;
// The lookup lambda captures nothing, so the variables reach it through the namespace-scope map,
// which must be filled before from_environment runs. The pointers it hands out lead into that map
// and hold until the next call replaces it. There is no lock, so two threads must not be in here
// at once.
ProxySettings settings_for(std::map<std::string, std::string> variables) {
  fake_environment = std::move(variables);
  return ProxySettings::from_environment([](const char* name) -> const char* {
    auto found = fake_environment.find(name);
    return found == fake_environment.end() ? nullptr : found->second.c_str();
  });
}

// "STATUS TEXT" for a reply read whole; "send: TEXT" or "read: TEXT" for the failing step.
std::string post_outcome(const std::string& url, const std::string& body = "{}",
                         const ProxySettings& proxies = settings_for({})) {
  // Without an explicit argument the proxies come from an empty fake environment, built afresh for
  // each call, so proxy variables set on the machine cannot divert a test.
  auto response = post(url, "application/json", body, proxies);
  // Statuses 400 to 599 end up here too, as "http status: N", so a reply body sent with such a
  // status does not show in the outcome.
  if (!response) return "send: " + response.error();
  auto text = response.value().read_text();
  if (!text) return "read: " + text.error();
  return std::to_string(response.value().status()) + " " + text.value();
}

// The whole request is compared as bytes, so the order, spelling and spacing of the header lines
// are all fixed here. The port is written even though a client may leave out the default one; the
// port 80 test checks that case on its own.
std::string expected_request(std::uint16_t port, const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
         "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\naccept: */*\r\naccept-encoding: gzip\r\nuser-agent: tessor-mcp-bridge/1.0.0\r\n\r\n" +
         body;
}

TEST(HttpClient, RequestOnTheWire) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->set_reply("/mcp/terminal/read", ScriptedReply::json("{\"ok\":true}"));
  // The two bytes C3 A9 are one character in UTF-8. The body is 30 bytes but 29 characters, so a
  // content-length that counted characters would fail the comparison.
  std::string body = "{\"lines\":5,\"session_id\":\"s\xC3\xA9\"}";
  EXPECT_EQ(post_outcome(server->base_url() + "/mcp/terminal/read", body), "200 {\"ok\":true}");
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].raw, expected_request(server->port(), "/mcp/terminal/read", body));
}

// Each row sends one kind of reply and compares the single line that post_outcome makes of it.
// Framing and compression must leave no trace in the text. Failures split by step: a bad status
// line or a missing reply is a "send:" failure, while damage in the body appears only when the
// text is read.
TEST(HttpClient, ReplyKinds) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const std::string envelope = "{\"ok\":true,\"data\":[1,2,3]}";
  // The reply is taken by value, so each row changes its own copy and a ready-made reply can be
  // adjusted inside the table's initializer.
  auto with = [&](ScriptedReply reply, auto change) {
    change(reply);
    return reply;
  };
  // The status rows sit on both sides of the failure range: 399 and 600 come back with their text,
  // 400 and 599 fail. In the UTF-8 rows, C3 opens a two-byte sequence that "(" cannot complete.
  // Without a content type that is an error; as text/plain the bad byte becomes U+FFFD and "(" is
  // kept.
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string expected;
  } cases[] = {
      {"json", ScriptedReply::json(envelope), "200 " + envelope},
      {"chunked",
       with(ScriptedReply::json(envelope),
            [](ScriptedReply& r) {
              // The envelope is 26 bytes, so chunks of 3 cut through its tokens and leave a short
              // last chunk of 2. The reader has to join the pieces before the text means anything.
              r.framing = Framing::chunked;
              r.chunk_size = 3;
            }),
       "200 " + envelope},
      {"until close",
       with(ScriptedReply::json(envelope),
            [](ScriptedReply& r) { r.framing = Framing::until_close; }),
       "200 " + envelope},
      {"gzip", with(ScriptedReply::json(envelope), [](ScriptedReply& r) { r.gzip = true; }),
       "200 " + envelope},
      {"gzip and chunked",
       with(ScriptedReply::json(envelope),
            [](ScriptedReply& r) {
              // In HTTP the transfer coding is applied over the content coding, so the chunks
              // carry compressed bytes. The client must remove the chunk framing first and
              // decompress what is left.
              r.gzip = true;
              r.framing = Framing::chunked;
              r.chunk_size = 5;
            }),
       "200 " + envelope},
      {"dripped byte by byte",
       with(ScriptedReply::json(envelope),
            [](ScriptedReply& r) {
              // The reply arrives in the smallest possible pieces, so the reader may not count on
              // a whole line or header per read. The zero pause keeps the row quick.
              r.drip = true;
              r.drip_pause = std::chrono::milliseconds(0);
            }),
       "200 " + envelope},
      {"204", ScriptedReply::with_status(204), "204 "},
      {"299 is not a failure", ScriptedReply::with_status(299, "x"), "299 x"},
      {"300 is not followed", ScriptedReply::with_status(300, "choices"), "300 choices"},
      {"302 without location is final", ScriptedReply::with_status(302, "nowhere"), "302 nowhere"},
      {"399", ScriptedReply::with_status(399, "x"), "399 x"},
      {"400", ScriptedReply::with_status(400, envelope), "send: http status: 400"},
      {"404", ScriptedReply::with_status(404, envelope), "send: http status: 404"},
      {"500", ScriptedReply::with_status(500, envelope), "send: http status: 500"},
      {"599", ScriptedReply::with_status(599, envelope), "send: http status: 599"},
      {"600", ScriptedReply::with_status(600, "x"), "600 x"},
      {"closed without reply",
       with(ScriptedReply{}, [](ScriptedReply& r) { r.close_without_reply = true; }),
       "send: io: connection closed before a response was received"},
      {"malformed status line", ScriptedReply::raw_bytes("HTTP/1.1 OK\r\n\r\n"),
       "send: protocol: invalid status line"},
      {"bad chunk",
       ScriptedReply::raw_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
       "read: protocol: invalid chunk size"},
      {"body cut short",
       ScriptedReply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"),
       "read: io: connection closed before the end of the response body"},
      {"corrupt gzip",
       ScriptedReply::raw_bytes(
           "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nnope"),
       "read: gzip decompression failed: incorrect header check"},
      {"invalid UTF-8",
       ScriptedReply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n\xC3("),
       "read: io: stream did not contain valid UTF-8"},
      {"invalid UTF-8 in text",
       ScriptedReply::raw_bytes(
           "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n\xC3("),
       "200 \xEF\xBF\xBD("},
  };
  // Every row uses the same path, and set_reply replaces what the row before left there. The row's
  // name is streamed into the failure text because the URL would not tell the rows apart.
  for (const Case& c : cases) {
    server->set_reply("/r", c.reply);
    EXPECT_EQ(post_outcome(server->base_url() + "/r"), c.expected) << c.name;
  }
}

TEST(HttpClient, ConnectionFailures) {
  // The port has no listener, so the system itself refuses the connection. The expected text comes
  // from the same platform helper, which keeps the test independent of the system's wording.
  EXPECT_EQ(post_outcome("http://127.0.0.1:" + std::to_string(unused_port()) + "/x"),
            "send: io: " + refused_text());
  // Port 0 passes as a valid port in the URL but can have no listener, and it has to give the same
  // text as an ordinary refused connection.
  EXPECT_EQ(post_outcome("http://127.0.0.1:0/x"), "send: io: " + refused_text());
  // The scheme decides this outcome: the message speaks of https and not of a refused connection
  // to port 1.
  EXPECT_EQ(post_outcome("https://127.0.0.1:1/x"),
            "send: unsupported URL scheme \"https\": only http:// is supported");
  // A label of 64 bytes is longer than a DNS name may hold, so the resolver refuses the name
  // before building a query: the lookup fails without a packet leaving the machine (a name under
  // .invalid would still be sent to the name server).
  const std::string unresolvable = std::string(64, 'a') + ".example";
  // The reason after the quoted name is the resolver's own and differs between systems, so the
  // test fixes only the part up to it.
  std::string lookup = post_outcome("http://" + unresolvable + "/x");
  EXPECT_TRUE(lookup.starts_with("send: io: failed to look up \"" + unresolvable + "\": "))
      << lookup;
}

// A server that takes the request head, answers at once and closes without reading the body:
// the client's write fails under it, which must neither kill the process (SIGPIPE) nor hide the
// reply when the reply can still be read.
TEST(HttpClient, PeerClosingDuringTheBodyDoesNotKillTheProcess) {
  namespace platform = tessor::platform;
  // The socket is listening before the server thread starts, so the client's connection can wait
  // in the queue even if the thread has not reached its accept yet. Port 0 lets the system pick,
  // and local_port tells which one it was.
  auto listener = platform::listen_on_loopback(0, 1);
  ASSERT_TRUE(listener.ok()) << listener.error();
  const std::uint16_t port = platform::local_port(listener.value());
  std::thread server([listener = listener.value()] {
    platform::SocketHandle client = platform::accept_connection(listener);
    // At most 256 bytes are taken from the connection, enough for the short request head. Nearly
    // all of the 8 MiB body is still unread when the socket closes, and that is what makes the
    // client's write fail.
    char head[256];
    (void)platform::receive_some(client, head, sizeof head);
    (void)platform::send_all(client, "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 0\r\n\r\n");
    // Sending is ended before the socket is closed, so the end of the stream follows the reply.
    // The close with unread input may still reset the connection, which is why the check below
    // accepts two outcomes.
    platform::shut_down_sending(client);
    platform::close_socket(client);
  });
  // 8 << 20 is 8,388,608 bytes, meant to be far more than the sockets buffer, so that the client
  // is still writing when the peer goes away.
  std::string outcome =
      post_outcome("http://127.0.0.1:" + std::to_string(port) + "/x", std::string(8 << 20, 'x'));
  // The thread uses a copy of the listener's handle, so it has to be finished before the listener
  // is closed.
  server.join();
  platform::close_socket(listener.value());
  // Timing decides which one occurs: the 413 if it could be read before the connection broke,
  // otherwise an I/O error. Reaching this line at all shows that the process survived the write.
  EXPECT_TRUE(outcome == "send: http status: 413" || outcome.starts_with("send: io: ")) << outcome;
}

// Replies that come while a large body is still being sent. A final one ends the upload, even
// from an application that then stops reading and keeps the connection open; an interim one
// does not. A client that kept writing would wait on a full socket for as long as the
// application holds the connection, so each row runs under a watchdog that stops the server.
TEST(HttpClient, RepliesDuringTheUpload) {
  // 20 << 20 is 20,971,520 bytes, so an upload whose reader has stopped cannot simply vanish into
  // the socket buffers.
  const std::string upload(20 << 20, 'u');
  const std::string refusal = "HTTP/1.1 413 Content Too Large\r\ncontent-length: 0\r\n\r\n";
  // The content length of 11 is the exact size of {"ok":true}. The client can therefore finish
  // reading this reply while the connection stays open.
  const std::string accepted =
      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 11\r\n\r\n"
      "{\"ok\":true}";
  struct Case {
    const char* name;
    // It may hold more than one response: the third row puts an interim 103 and the final 413 into
    // one piece, so the client must go on parsing what it already has after the interim head.
    std::string early;  // sent when the head has been read
    bool stop_reading;  // after it
    std::string expected;
    // Where the server stops reading, the request is still recorded, but with an empty body. Only
    // the 100 Continue row expects the full upload size.
    std::size_t body_received;  // by the server, for a request it read whole
  } cases[] = {
      {"413, then no more reading", refusal, true, "send: http status: 413", 0},
      {"200 with its body, then no more reading", accepted, true, "200 {\"ok\":true}", 0},
      {"103 and 413 in one piece, then no more reading",
       "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n" + refusal, true, "send: http status: 413",
       0},
      {"100 Continue, then the body read and answered", "HTTP/1.1 100 Continue\r\n\r\n", false,
       "200 {\"ok\":true}", upload.size()},
  };
  for (const Case& c : cases) {
    // Each row gets a server of its own, since the watchdog may destroy it and some rows leave a
    // connection on which nothing more is read.
    auto server = start_server();
    ASSERT_TRUE(server);
    EarlyReply early;
    early.bytes = c.early;
    early.stop_reading = c.stop_reading;
    // Both replies belong to the same path. The early one goes out after the head; the ordinary
    // one answers only a request whose body was read, as in the 100 Continue row.
    server->set_early_reply("/upload", early);
    server->set_reply("/upload", ScriptedReply::json("{\"ok\":true}"));
    // The post runs on another thread so that this one can watch the clock. While it runs, this
    // thread must not call settings_for, because the default proxy argument writes the shared fake
    // environment.
    auto outcome = std::async(std::launch::async,
                              [&] { return post_outcome(server->base_url() + "/upload", upload); });
    // Reporting the timeout is not enough: get() below, and the future's destructor too, wait
    // until the post returns. A stuck client must first be released by taking its server away.
    if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": still sending after a minute";
      server.reset();  // closes the connection under the client, which then returns
    }
    EXPECT_EQ(outcome.get(), c.expected) << c.name;
    // After a timeout there is no server left to ask, and the failure has already been reported.
    if (!server) continue;
    // The server records the request on its own thread, possibly after the client has its reply.
    EXPECT_TRUE(server->wait_for_requests(1, std::chrono::seconds(10))) << c.name;
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].body.size(), c.body_received) << c.name;
  }
}

// Two servers on different ports stand for two origins. The table checks the outcome and also the
// requests each server received, because a request that goes to the wrong origin or keeps a body
// it should drop could still end in the right text.
TEST(HttpClient, Redirects) {
  auto server = start_server();
  auto other = start_server();
  ASSERT_TRUE(server && other);
  const std::string base = server->base_url();
  const std::string elsewhere = other->base_url();
  // The loop makes /hop0 to /hop10 point to the next number, which is eleven redirects in a row
  // before /hop11 answers. Starting at /hop1 or /hop0 then falls on either side of the limit of
  // ten.
  for (int i = 0; i < 11; ++i) {
    server->set_reply("/hop" + std::to_string(i),
                      ScriptedReply::redirect("/hop" + std::to_string(i + 1), 307));
  }
  server->set_reply("/hop11", ScriptedReply::json("{\"end\":1}"));
  server->set_reply("/end", ScriptedReply::json("{\"end\":2}"));
  server->set_reply("/a/end", ScriptedReply::json("{\"end\":2}"));
  other->set_reply("/end", ScriptedReply::json("{\"end\":3}"));
  // The relative location is resolved against the directory of the request path: from /a/b/ one
  // step up is /a/, giving /a/end and not /end. Status 308 keeps the method and body.
  server->set_reply("/a/b/rel", ScriptedReply::redirect("../end", 308));
  // With 303, 301 and 302 alike the POST is followed by a GET without a body, while 307 and 308
  // repeat the POST with its body.
  server->set_reply("/303", ScriptedReply::redirect("/end", 303));
  server->set_reply("/301", ScriptedReply::redirect("/end", 301));
  server->set_reply("/302", ScriptedReply::redirect("/end", 302));
  server->set_reply("/307-away", ScriptedReply::redirect(elsewhere + "/end", 307));
  server->set_reply("/308-away", ScriptedReply::redirect(elsewhere + "/end", 308));
  server->set_reply("/302-away", ScriptedReply::redirect(elsewhere + "/end", 302));
  // The port is that of the other server but the host is written as an IPv6 literal, which has to
  // keep its brackets in the error. The redirect is refused without connecting, so the row works
  // on a machine without IPv6.
  server->set_reply(
      "/307-to-v6",
      ScriptedReply::redirect("http://[::1]:" + std::to_string(other->port()) + "/end", 307));
  // The 303 turns the request into a GET, so the 307 that follows has no body to carry and may
  // lead to the other origin.
  server->set_reply("/303-then-307-away", ScriptedReply::redirect("/307-away", 303));
  server->set_reply("/to-https", ScriptedReply::redirect("https://127.0.0.1/end", 302));
  // 99999 is above 65535, the highest port, so the location fails as a URL before any connection
  // is tried.
  server->set_reply("/to-bad-url", ScriptedReply::redirect("http://127.0.0.1:99999/", 302));
  // An absolute location that names the server's own host and port is still the same origin, so
  // the body may be sent again.
  server->set_reply(
      "/same-origin-by-name",
      ScriptedReply::redirect("http://127.0.0.1:" + std::to_string(server->port()) + "/end", 307));

  // The /hop rows leave both logs empty because they are checked by request count instead. In the
  // refused rows an empty log for the other server proves that nothing was sent there.
  struct Case {
    const char* path;
    std::string expected;
    // What each server received, as "METHOD path body" lines.
    std::string here;
    std::string there;
  } cases[] = {
      {"/hop1", "200 {\"end\":1}", "", ""},           // ten redirects: followed
      {"/hop0", "send: too many redirects", "", ""},  // the eleventh fails
      {"/a/b/rel", "200 {\"end\":2}", "POST /a/b/rel {}\nPOST /a/end {}\n", ""},
      {"/303", "200 {\"end\":2}", "POST /303 {}\nGET /end \n", ""},
      {"/301", "200 {\"end\":2}", "POST /301 {}\nGET /end \n", ""},
      {"/302", "200 {\"end\":2}", "POST /302 {}\nGET /end \n", ""},
      {"/same-origin-by-name", "200 {\"end\":2}", "POST /same-origin-by-name {}\nPOST /end {}\n",
       ""},
      {"/307-away",
       "send: refused to send the request body to another origin on redirect (status 307 to "
       "http://127.0.0.1:" +
           std::to_string(other->port()) + ")",
       "POST /307-away {}\n", ""},
      {"/308-away",
       "send: refused to send the request body to another origin on redirect (status 308 to "
       "http://127.0.0.1:" +
           std::to_string(other->port()) + ")",
       "POST /308-away {}\n", ""},
      {"/307-to-v6",
       "send: refused to send the request body to another origin on redirect (status 307 to "
       "http://[::1]:" +
           std::to_string(other->port()) + ")",
       "POST /307-to-v6 {}\n", ""},
      {"/302-away", "200 {\"end\":3}", "POST /302-away {}\n", "GET /end \n"},
      {"/303-then-307-away", "200 {\"end\":3}", "POST /303-then-307-away {}\nGET /307-away \n",
       "GET /end \n"},
      {"/to-https",
       "send: redirect to an unsupported URL scheme \"https\": only http:// is supported",
       "POST /to-https {}\n", ""},
      {"/to-bad-url", "send: invalid redirect location: invalid port in URL",
       "POST /to-bad-url {}\n", ""},
  };
  // The method, path and body make one line per request. A GET has an empty body, so its line ends
  // in a space, as the expected strings do.
  auto log = [](const std::vector<RecordedRequest>& requests) {
    std::string out;
    for (const auto& r : requests) {
      out += r.method + " " + r.path + " " + r.body + "\n";
      // A request without a body says so in its head as well.
      if (r.method == "GET") {
        EXPECT_FALSE(r.header("content-type") || r.header("content-length")) << r.raw;
      }
    }
    return out;
  };
  for (const Case& c : cases) {
    // Both servers live through the whole table, so the records of the row before have to go first
    // or they would appear in this row's logs and counts.
    server->clear_requests();
    other->clear_requests();
    EXPECT_EQ(post_outcome(base + c.path), c.expected) << c.path;
    if (std::string(c.path).starts_with("/hop")) {
      // /hop1 takes ten redirects to /hop11; /hop0 is refused at the eleventh, from /hop10.
      EXPECT_EQ(server->request_count(), 11u) << c.path;
      continue;
    }
    EXPECT_EQ(log(server->requests()), c.here) << c.path;
    EXPECT_EQ(log(other->requests()), c.there) << c.path;
  }
}

class HttpClientProxy : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use server_
  // without checking it again.
  void SetUp() override {
    server_ = start_server();
    ASSERT_TRUE(server_);
    server_->set_reply("/mcp/x", ScriptedReply::json("{\"ok\":true}"));
    url_ = server_->base_url() + "/mcp/x";
  }
  std::unique_ptr<ScriptedServer> server_;
  std::string url_;
};

// A request to an HTTP proxy carries the full URL in its first line, while the host header still
// names the target server and not the proxy. The other headers are the same as in a direct
// request.
TEST_F(HttpClientProxy, HttpProxy) {
  auto proxy = start_proxy(TestProxy::Kind::http);
  EXPECT_EQ(post_outcome(url_, "{}", settings_for({{"HTTP_PROXY", "http://" + proxy->address()}})),
            "200 {\"ok\":true}");
  auto seen = proxy->requests();
  ASSERT_EQ(seen.size(), 1u);
  std::string authority = "127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(seen[0].head, "POST http://" + authority + "/mcp/x HTTP/1.1\r\nhost: " + authority +
                              "\r\ncontent-type: application/json\r\ncontent-length: 2\r\n"
                              "accept: */*\r\naccept-encoding: gzip\r\n"
                              "user-agent: tessor-mcp-bridge/1.0.0\r\n\r\n");
  // The proxy passed the request on: the server saw it once, with the body unchanged.
  ASSERT_EQ(server_->request_count(), 1u);
  EXPECT_EQ(server_->requests()[0].body, "{}");
}

TEST_F(HttpClientProxy, HttpProxyCredentials) {
  // The user name holds a space and the password both "@" and ":". In the URL the space is %20 and
  // the "@" is %40, since a plain one would end the credentials. The colon in the password stays
  // as it is, because the first colon is the one that separates the name.
  auto proxy = start_proxy(TestProxy::Kind::http, ProxyCredentials{"us er", "p@ss:word"});
  EXPECT_EQ(post_outcome(
                url_, "{}",
                settings_for({{"http_proxy", "http://us%20er:p%40ss:word@" + proxy->address()}})),
            "200 {\"ok\":true}");
  // The 407 comes from the proxy, and the client reports it like any other status from 400 to 599.
  EXPECT_EQ(
      post_outcome(url_, "{}",
                   settings_for({{"http_proxy", "http://us%20er:wrong@" + proxy->address()}})),
      "send: http status: 407");
  // The variable holds a bare host and port here. The 407 shows that such a value is taken as an
  // HTTP proxy, with no credentials to offer.
  EXPECT_EQ(post_outcome(url_, "{}", settings_for({{"http_proxy", proxy->address()}})),
            "send: http status: 407");
  auto seen = proxy->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].authorised);
  EXPECT_FALSE(seen[1].authorised);
  EXPECT_FALSE(seen[2].authorised);
  // Three requests reached the proxy, but just the authorised one was passed on to the server.
  EXPECT_EQ(server_->request_count(), 1u);
}

// The proxy records the protocol and the target it was asked for, which shows where a name was
// resolved: the target is an address if the client looked it up and the name itself if that was
// left to the proxy.
TEST_F(HttpClientProxy, SocksProxies) {
  auto proxy = start_proxy(TestProxy::Kind::socks);
  std::string target = "127.0.0.1:" + std::to_string(server_->port());
  // The target in url_ is already an IPv4 address, so socks4a has no name to pass on and the proxy
  // sees plain socks4. That is why both SOCKS4 schemes expect the same protocol.
  struct Case {
    std::string scheme;
    std::string protocol;
  } cases[] = {
      {"socks5", "socks5"}, {"socks5h", "socks5"}, {"socks4", "socks4"}, {"socks4a", "socks4"}};
  for (const Case& c : cases) {
    EXPECT_EQ(post_outcome(url_, "{}",
                           settings_for({{"ALL_PROXY", c.scheme + "://" + proxy->address()}})),
              "200 {\"ok\":true}")
        << c.scheme;
    auto seen = proxy->requests();
    ASSERT_FALSE(seen.empty());
    // The proxy keeps its records across the rows, so the last entry is the one that belongs to
    // this call.
    EXPECT_EQ(seen.back().protocol, c.protocol) << c.scheme;
    EXPECT_EQ(seen.back().target, target) << c.scheme;
  }
  // Names: resolved here for socks5/socks4, passed on for socks5h/socks4a.
  std::string by_name = "http://localhost:" + std::to_string(server_->port()) + "/mcp/x";
  EXPECT_EQ(
      post_outcome(by_name, "{}", settings_for({{"ALL_PROXY", "socks5h://" + proxy->address()}})),
      "200 {\"ok\":true}");
  EXPECT_EQ(proxy->requests().back().target, "localhost:" + std::to_string(server_->port()));
  EXPECT_EQ(
      post_outcome(by_name, "{}", settings_for({{"ALL_PROXY", "socks4a://" + proxy->address()}})),
      "200 {\"ok\":true}");
  // With a name as the target the socks4a scheme now shows on the wire as well, unlike in the
  // table above.
  EXPECT_EQ(proxy->requests().back().protocol, "socks4a");
  EXPECT_EQ(proxy->requests().back().target, "localhost:" + std::to_string(server_->port()));
  EXPECT_EQ(
      post_outcome(by_name, "{}", settings_for({{"ALL_PROXY", "socks4://" + proxy->address()}})),
      "200 {\"ok\":true}");
  EXPECT_EQ(proxy->requests().back().target, target);
  // socks5 resolves here too, trying each address of the name (::1 may come first and find
  // nothing listening) until the proxy reaches one.
  EXPECT_EQ(
      post_outcome(by_name, "{}", settings_for({{"ALL_PROXY", "socks5://" + proxy->address()}})),
      "200 {\"ok\":true}");
  EXPECT_EQ(proxy->requests().back().protocol, "socks5");
  EXPECT_EQ(proxy->requests().back().target, target);
  // Four calls from the table and four by name, each delivered to the server once.
  EXPECT_EQ(server_->request_count(), 8u);
}

TEST_F(HttpClientProxy, SocksCredentials) {
  // The proxy demands a user name and password. Wrong ones are rejected as credentials, while
  // giving none fails a step earlier, when the two sides find no authentication method in common.
  auto proxy = start_proxy(TestProxy::Kind::socks, ProxyCredentials{"me", "secret"});
  EXPECT_EQ(post_outcome(url_, "{}",
                         settings_for({{"ALL_PROXY", "socks5://me:secret@" + proxy->address()}})),
            "200 {\"ok\":true}");
  EXPECT_EQ(post_outcome(url_, "{}",
                         settings_for({{"ALL_PROXY", "socks5://me:nope@" + proxy->address()}})),
            "send: proxy: the SOCKS5 proxy rejected the user name or password");
  EXPECT_EQ(post_outcome(url_, "{}", settings_for({{"ALL_PROXY", "socks5://" + proxy->address()}})),
            "send: proxy: the SOCKS5 proxy accepts none of the offered authentication methods");
  // A percent-encoded NUL in the user id would let the proxy read another destination.
  EXPECT_EQ(
      post_outcome(url_, "{}",
                   settings_for({{"ALL_PROXY", "socks4a://x%00evil.test%00@" + proxy->address()}})),
      "send: proxy: SOCKS4 user id must not contain a NUL byte");
  // Only the first call had valid credentials. The other three ended before anything was sent to
  // the server.
  EXPECT_EQ(server_->request_count(), 1u);
}

TEST_F(HttpClientProxy, NoProxyAndFailures) {
  auto proxy = start_proxy(TestProxy::Kind::http);
  auto socks = start_proxy(TestProxy::Kind::socks);
  std::string via = "http://" + proxy->address();
  const std::string port = std::to_string(server_->port());
  const std::vector<std::string> lists = {"127.0.0.1",
                                          "127.0.0.0/8",
                                          "*",
                                          "example.com, 127.0.0.1",
                                          "127.0.0.1:" + port,
                                          "localhost:1,127.0.0.1:" + port};
  for (const std::string& list : lists) {
    EXPECT_EQ(post_outcome(url_, "{}", settings_for({{"HTTP_PROXY", via}, {"NO_PROXY", list}})),
              "200 {\"ok\":true}")
        << list;
  }
  // All six calls went straight to the server. This must be checked before the next call, which
  // does use the proxy.
  EXPECT_TRUE(proxy->requests().empty());
  // An entry for another port of the host leaves this one to the proxy.
  std::string other_port = std::to_string(server_->port() == 1 ? 2 : server_->port() - 1);
  EXPECT_EQ(
      post_outcome(url_, "{}",
                   settings_for({{"HTTP_PROXY", via}, {"NO_PROXY", "127.0.0.1:" + other_port}})),
      "200 {\"ok\":true}");
  EXPECT_EQ(proxy->requests().size(), 1u);

  // One closed port serves three cases below: as an IPv4 proxy, as an IPv6 proxy and as a target
  // behind a proxy that works.
  std::uint16_t closed = unused_port();
  EXPECT_EQ(
      post_outcome(url_, "{}",
                   settings_for({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(closed)}})),
      "send: io: cannot connect to proxy 127.0.0.1:" + std::to_string(closed) + ": " +
          refused_text());
  // An IPv6 proxy is named as a URL writes it. Whether ::1 refuses or cannot be reached at all
  // depends on the machine; only the form of the system's text is fixed.
  std::string v6_proxy = post_outcome(
      url_, "{}", settings_for({{"HTTP_PROXY", "http://[::1]:" + std::to_string(closed)}}));
  EXPECT_TRUE(v6_proxy.starts_with(
                  "send: io: cannot connect to proxy [::1]:" + std::to_string(closed) + ": ") &&
              v6_proxy.ends_with(")") && v6_proxy.find(" (os error ") != std::string::npos)
      << v6_proxy;
  // Here the proxy is reached and the target is not. The refusal arrives as the proxy's answer, so
  // the text starts with "proxy:" and has no system error code, unlike a refused connection to the
  // proxy itself.
  EXPECT_EQ(post_outcome("http://127.0.0.1:" + std::to_string(closed) + "/x", "{}",
                         settings_for({{"ALL_PROXY", "socks5://" + socks->address()}})),
            "send: proxy: the SOCKS5 proxy could not connect: connection refused");
  // The message names the variable that held the bad value, so a user knows which setting to
  // correct.
  EXPECT_EQ(
      post_outcome(url_, "{}", settings_for({{"ALL_PROXY", "ftp://127.0.0.1:1"}})),
      "send: unsupported proxy scheme \"ftp\" in ALL_PROXY (supported: http, socks4, socks4a, "
      "socks5, socks5h)");
  // Six calls around the proxy and one through it. The failed calls add nothing.
  EXPECT_EQ(server_->request_count(), 7u);
}

// call_backend reads the real environment; each test starts with no proxy variable set and
// puts the environment back afterwards.
class CallBackend : public ::testing::Test {
 protected:
  // Both spellings are listed because names differ by case on Linux. A variable the client reads
  // but this list lacks would leak from the machine into the tests.
  static constexpr const char* variables[] = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                              "https_proxy", "HTTP_PROXY", "http_proxy",
                                              "NO_PROXY",    "no_proxy"};
  void SetUp() override {
    for (const char* name : variables) {
      // Each value is read before its name is cleared. On Windows both spellings are one variable,
      // so the upper-case name saves the value and the lower-case one then finds nothing.
      if (auto value = tessor::platform::environment_variable(name)) saved_[name] = *value;
      tessor::platform::set_environment_variable(name, std::nullopt);
    }
    server_ = start_server();
    ASSERT_TRUE(server_);
  }
  // Everything is cleared before the saved values return. Otherwise a variable that a test set,
  // and that did not exist before, would stay in the process for later tests.
  void TearDown() override {
    for (const char* name : variables)
      tessor::platform::set_environment_variable(name, std::nullopt);
    for (const auto& [name, value] : saved_) {
      tessor::platform::set_environment_variable(name.c_str(), value);
    }
  }

  // "ok: COMPACT JSON" or "failure: TEXT".
  std::string call(const std::string& path,
                   const json::Value& arguments = json::Value::viewing_members({})) {
    // The result is written as compact JSON so that each case can be compared as one string; the
    // first row of Envelopes shows that object members come out sorted by name.
    auto reply = call_backend(server_->port(), path, arguments);
    return reply ? "ok: " + json::to_compact_text(reply.value().root())
                 : "failure: " + reply.error();
  }

  // Holds just the variables that existed at SetUp; a name missing here stays unset after the
  // test.
  std::map<std::string, std::string> saved_;
  std::unique_ptr<ScriptedServer> server_;
};

// An envelope succeeds only if "ok" is the boolean true, and then "data" is the result, or null if
// absent. Anything else that parses is a failure with the "error" string, or "Unknown error" if
// there is no such string. Before that come three earlier failures, each with its own prefix: the
// request, reading the body and parsing it.
TEST_F(CallBackend, Envelopes) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string expected;
  } cases[] = {
      {"data", ScriptedReply::json(R"({"ok":true,"data":{"b":1,"a":[true,null]}})"),
       R"(ok: {"a":[true,null],"b":1})"},
      {"data string", ScriptedReply::json(R"({"data":"text","ok":true})"), R"(ok: "text")"},
      {"no data", ScriptedReply::json(R"({"ok":true})"), "ok: null"},
      {"data null", ScriptedReply::json(R"({"ok":true,"data":null})"), "ok: null"},
      {"error ignored when ok", ScriptedReply::json(R"({"ok":true,"error":"boom"})"), "ok: null"},
      {"other members ignored", ScriptedReply::json(R"({"ok":true,"data":1,"extra":2})"), "ok: 1"},
      {"error", ScriptedReply::json(R"({"ok":false,"error":"Session not found","data":1})"),
       "failure: Session not found"},
      {"empty error", ScriptedReply::json(R"({"ok":false,"error":""})"), "failure: "},
      {"error not a string", ScriptedReply::json(R"({"ok":false,"error":42})"),
       "failure: Unknown error"},
      {"ok false", ScriptedReply::json(R"({"ok":false})"), "failure: Unknown error"},
      {"ok a string", ScriptedReply::json(R"({"ok":"true","data":5})"), "failure: Unknown error"},
      {"ok a number", ScriptedReply::json(R"({"ok":1,"data":5})"), "failure: Unknown error"},
      {"ok missing, error given", ScriptedReply::json(R"({"error":"why"})"), "failure: why"},
      {"names are case-sensitive", ScriptedReply::json(R"({"OK":true,"Error":"x"})"),
       "failure: Unknown error"},
      {"array", ScriptedReply::json("[1,2]"), "failure: Unknown error"},
      {"string", ScriptedReply::json("\"ok\""), "failure: Unknown error"},
      {"number", ScriptedReply::json("1"), "failure: Unknown error"},
      {"null", ScriptedReply::json("null"), "failure: Unknown error"},
      {"white space around", ScriptedReply::json(" \r\n{\"ok\":true,\"data\":2}\n\t "), "ok: 2"},
      {"empty body", ScriptedReply::json(""),
       "failure: Failed to parse Tessor response: EOF while parsing a value at line 1 column 0"},
      {"not JSON", ScriptedReply::json("<html>"),
       "failure: Failed to parse Tessor response: expected value at line 1 column 1"},
      {"trailing characters", ScriptedReply::json("{\"ok\":true}\n{}"),
       "failure: Failed to parse Tessor response: trailing characters at line 2 column 1"},
      {"204", ScriptedReply::with_status(204),
       "failure: Failed to parse Tessor response: EOF while parsing a value at line 1 column 0"},
      {"500 with an envelope", ScriptedReply::with_status(500, R"({"ok":false,"error":"x"})"),
       "failure: HTTP request to Tessor failed: http status: 500"},
      {"404", ScriptedReply::with_status(404, R"({"ok":true})"),
       "failure: HTTP request to Tessor failed: http status: 404"},
      {"gzip",
       [] {
         // The lambda is called on the spot, which allows the gzip flag to be set on a reply
         // inside the table's initializer.
         auto r = ScriptedReply::json(R"({"ok":true,"data":"zipped"})");
         r.gzip = true;
         return r;
       }(),
       R"(ok: "zipped")"},
      {"invalid UTF-8", ScriptedReply::json("{\"ok\":true,\"data\":\"\xFF\"}"),
       "failure: Failed to read Tessor response: io: stream did not contain valid UTF-8"},
      {"malformed reply", ScriptedReply::raw_bytes("HTTP/1.1 200 OK\r\nBad Header\r\n\r\n"),
       "failure: HTTP request to Tessor failed: protocol: invalid header name"},
  };
  // The failure rows with status 500 and 404 carry valid envelopes on purpose: the status wins,
  // and neither the error text nor the ok flag in the body is used.
  for (const Case& c : cases) {
    server_->set_reply("/mcp/t", c.reply);
    EXPECT_EQ(call("/mcp/t"), c.expected) << c.name;
  }
}

// The arguments are sent as the request body itself, with no wrapper, whatever kind of JSON value
// they are.
TEST_F(CallBackend, RequestBodies) {
  server_->set_reply("/mcp/git/status", ScriptedReply::json(R"({"ok":true})"));
  json::Document arguments;
  // The members are given with session_id first but are expected in name order: lines, password,
  // session_id. The quote and the line feed in the password have to be escaped in the JSON text.
  arguments.set_root(arguments.object({{"session_id", arguments.string("abc")},
                                       {"lines", json::Value::unsigned_integer(5)},
                                       {"password", arguments.string("p\"w\n")}}));
  // An empty value and an empty object are different bodies, "null" and "{}", and neither of them
  // is sent as an empty request.
  struct Case {
    json::Value arguments;
    std::string body;
  } cases[] = {
      {arguments.root(), R"({"lines":5,"password":"p\"w\n","session_id":"abc"})"},
      {json::Value(), "null"},
      {json::Value::viewing_members({}), "{}"},
      {json::Value::viewing_string("text"), "\"text\""},
  };
  for (const Case& c : cases) {
    server_->clear_requests();
    EXPECT_EQ(call("/mcp/git/status", c.arguments), "ok: null") << c.body;
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u) << c.body;
    // Comparing the raw request also checks the content length for each body, for example 4 for
    // null and 6 for the quoted text.
    EXPECT_EQ(requests[0].raw, expected_request(server_->port(), "/mcp/git/status", c.body));
  }
}

TEST_F(CallBackend, BodyLimit) {
  // A JSON string whose whole envelope is exactly `size` bytes; the call's result is the string
  // alone, 19 bytes shorter, after "ok: ".
  auto envelope = [](std::size_t size) {
    // The text before the filler is 19 bytes and the text after it 2, so the filler is size minus
    // 21. Printed again as a JSON string it gains two quotes, which gives size minus 19.
    std::string start = "{\"ok\":true,\"data\":\"";
    std::string end = "\"}";
    return start + std::string(size - start.size() - end.size(), 'x') + end;
  };
  // This is one byte under 10,485,760, which is 10 MiB. The largest accepted body is therefore one
  // byte smaller than the number in the error text.
  server_->set_reply("/mcp/big", ScriptedReply::json(envelope(10'485'759)));
  std::string fits = call("/mcp/big");
  // The size is compared first and only the first 100 characters are printed, so a failure does
  // not put ten megabytes into the test log.
  EXPECT_EQ(fits.size(), 4 + 10'485'759 - 19) << fits.substr(0, 100);
  // A body of exactly the limit is refused in each framing. With a content length the size is
  // announced in the head; with chunks or a body that ends at the close it is known only by
  // counting while reading.
  for (Framing framing : {Framing::content_length, Framing::chunked, Framing::until_close}) {
    auto reply = ScriptedReply::json(envelope(10'485'760));
    reply.framing = framing;
    server_->set_reply("/mcp/big", reply);
    EXPECT_EQ(call("/mcp/big"),
              "failure: Failed to read Tessor response: the response body is larger than request "
              "limit: 10485760");
  }
  // The limit counts bytes as received: a gzip body far larger once decoded is accepted.
  auto zipped = ScriptedReply::json(envelope(30'000'000));
  zipped.gzip = true;
  server_->set_reply("/mcp/big", zipped);
  EXPECT_EQ(call("/mcp/big").size(), 4 + 30'000'000 - 19);
}

TEST_F(CallBackend, ConnectionRefused) {
  // The test calls call_backend directly because the fixture's call() always goes to the port of
  // server_, which is listening.
  auto reply = call_backend(unused_port(), "/mcp/x", json::Value());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "HTTP request to Tessor failed: io: " + refused_text());
}

// The steps build on each other: each changes one variable and the next call must already follow
// it, so settings kept from an earlier call would fail here. The proxy's request count tells which
// way a call went.
TEST_F(CallBackend, ProxyEnvironmentIsReadForEveryCall) {
  server_->set_reply("/mcp/x", ScriptedReply::json(R"({"ok":true,"data":1})"));
  auto proxy = start_proxy(TestProxy::Kind::http);
  EXPECT_EQ(call("/mcp/x"), "ok: 1");
  tessor::platform::set_environment_variable("HTTP_PROXY", "http://" + proxy->address());
  EXPECT_EQ(call("/mcp/x"), "ok: 1");
  EXPECT_EQ(proxy->requests().size(), 1u);
  // The lower-case no_proxy applies to a proxy that was set in upper case. The count below stays
  // at 1, so this call went around the proxy.
  tessor::platform::set_environment_variable("no_proxy", "127.0.0.1");
  EXPECT_EQ(call("/mcp/x"), "ok: 1");
  EXPECT_EQ(proxy->requests().size(), 1u);
  // The exception has to be removed first, or the call would still go straight to the server and
  // never try the closed proxy port.
  tessor::platform::set_environment_variable("no_proxy", std::nullopt);
  tessor::platform::set_environment_variable("HTTP_PROXY",
                                             "http://127.0.0.1:" + std::to_string(unused_port()));
  std::string refused = call("/mcp/x");
  EXPECT_TRUE(
      refused.starts_with("failure: HTTP request to Tessor failed: io: cannot connect to proxy "))
      << refused;
  tessor::platform::set_environment_variable("HTTP_PROXY", std::nullopt);
  EXPECT_EQ(call("/mcp/x"), "ok: 1");
  // Four of the five calls succeeded and each reached the server once, directly or through the
  // proxy. The refused one did not fall back to a direct connection.
  EXPECT_EQ(server_->request_count(), 4u);
}

TEST_F(CallBackend, Port80LeavesThePortOutOfTheHostHeader) {
  // Port 80 may be in use or need special rights, so a failed start skips the test and does not
  // fail it.
  auto on_80 = start_server(80);
  if (!on_80) GTEST_SKIP() << "port 80 is not available here";
  on_80->set_reply("/mcp/x", ScriptedReply::json(R"({"ok":true})"));
  // The fixture's call() is bound to the port of server_, so the backend on port 80 has to be
  // called directly.
  auto reply = call_backend(80, "/mcp/x", json::Value());
  ASSERT_TRUE(reply) << reply.error();
  auto requests = on_80->requests();
  ASSERT_EQ(requests.size(), 1u);
  // 80 is the default port for http, so the host header is the bare address, unlike in
  // expected_request, where the port always follows.
  EXPECT_EQ(requests[0].header("host"), "127.0.0.1");
}

}  // namespace
