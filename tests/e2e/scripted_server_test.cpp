// Tests of the scripted loopback server through a plain socket client: the bytes it writes for
// each kind of scripted reply, what it records, keep-alive, and that stopping never hangs.
#include <zlib.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "scripted_server.h"
#include "support/loopback.h"

namespace {

using tessor::sim::Framing;
using tessor::sim::ScriptedReply;
using tessor::sim::ScriptedServer;
using namespace std::chrono_literals;

// A blocking client socket with a generous receive timeout, so a server fault fails the test
// instead of hanging it.
class RawClient : public tessor::test::LoopbackClient {
 public:
  using LoopbackClient::LoopbackClient;
  // ASSERT_TRUE leaves only this wrapper when the send fails. The calling test is marked as failed
  // but carries on to its next read.
  void send(std::string_view bytes) { ASSERT_TRUE(LoopbackClient::send(bytes)); }
};

// A failed start is recorded as a test failure and comes back as a null pointer, so callers assert
// the pointer before using the server.
std::unique_ptr<ScriptedServer> start_server() {
  auto server = ScriptedServer::start();
  EXPECT_TRUE(server.ok()) << server.error();
  return server.ok() ? std::move(server).value() : nullptr;
}

// Decodes in one inflate call. Adding 16 to the window bits makes zlib accept the gzip wrapper
// alone, so a body in plain zlib format would come back as "<corrupt>". So would output that does
// not fit the 1 MiB buffer, because Z_FINISH then ends without Z_STREAM_END.
std::string gunzip(std::string_view data) {
  z_stream stream{};
  inflateInit2(&stream, 15 + 16);
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return status == Z_STREAM_END ? out : "<corrupt>";
}

// The length of 13 counts the 12 characters of the JSON object and the newline after it. The
// connection: close header matters to the tests that call read_to_end, since the server then ends
// the connection after its reply.
const std::string post_request =
    "POST /mcp/tool/ping?x=1 HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
    "content-length: 13\r\nconnection: close\r\n\r\n{\"target\":1}\n";

TEST(ScriptedServer, RecordsTheRequestBytesAndItsParts) {
  auto server = start_server();
  ASSERT_TRUE(server);
  RawClient client(server->port());
  ASSERT_TRUE(client.connected());
  client.send(post_request);
  std::string reply = client.read_to_end();
  // No reply was scripted for this path, so the server falls back to its 404. Calling rfind with
  // position 0 compares the start of the text only, here and in the tests below.
  EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.raw, post_request);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/mcp/tool/ping?x=1");
  // The path is the target without its query. Replies are looked up by that path, which is why
  // other tests script "/mcp/tool/ping" and still match a request that ends in "?x=1".
  EXPECT_EQ(request.path, "/mcp/tool/ping");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.body, "{\"target\":1}\n");
  ASSERT_EQ(request.headers.size(), 4u);
  EXPECT_EQ(request.headers[1].name, "content-type");
  // The recorded list keeps the order and spelling that were sent, while header() ignores case:
  // "Content-Type" finds the entry stored as "content-type".
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_FALSE(request.header("accept").has_value());
}

TEST(ScriptedServer, WritesEachKindOfScriptedReply) {
  struct Row {
    const char* name;
    ScriptedReply reply;
    std::string expected;
  };
  // Ten body bytes in chunks of 4 give chunks of 4, 4 and 2 bytes, then the zero-length chunk that
  // ends the body.
  ScriptedReply chunked = ScriptedReply::json("abcdefghij");
  chunked.framing = Framing::chunked;
  chunked.chunk_size = 4;
  ScriptedReply until_close = ScriptedReply::with_status(200, "xyz");
  until_close.framing = Framing::until_close;
  ScriptedReply custom_reason = ScriptedReply::with_status(299, "b");
  custom_reason.reason = "Odd";
  // A scripted Content-Length replaces the computed one instead of being sent beside it. The
  // server then writes 3 bytes under a promise of 10, which lets a test act out a truncated reply.
  ScriptedReply own_length = ScriptedReply::with_status(200, "abc");
  own_length.headers.push_back({"Content-Length", "10"});
  const Row rows[] = {
      {"json", ScriptedReply::json("{\"ok\":true}"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
       "Connection: close\r\n\r\n{\"ok\":true}"},
      {"chunked", chunked,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n4\r\nabcd\r\n4\r\nefgh\r\n2\r\nij\r\n0\r\n\r\n"},
      {"until close", until_close, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nxyz"},
      {"204 has no length", ScriptedReply::with_status(204),
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"500", ScriptedReply::with_status(500, "e"),
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1\r\nConnection: close\r\n\r\ne"},
      {"redirect", ScriptedReply::redirect("/next", 307),
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"own reason", custom_reason,
       "HTTP/1.1 299 Odd\r\nContent-Length: 1\r\nConnection: close\r\n\r\nb"},
      {"own wrong length kept", own_length,
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc"},
      {"raw", ScriptedReply::raw_bytes("HTTP/1.1 2OO nonsense\r\n\r\n\x01\xff"),
       "HTTP/1.1 2OO nonsense\r\n\r\n\x01\xff"},
  };
  // A new server for each row keeps an earlier row's script and connection from affecting the
  // next. The comparison covers the whole byte stream, so header order and an unexpected extra
  // header count too.
  for (const auto& row : rows) {
    auto server = start_server();
    ASSERT_TRUE(server);
    server->set_reply("/mcp/tool/ping", row.reply);
    RawClient client(server->port());
    client.send(post_request);
    EXPECT_EQ(client.read_to_end(), row.expected) << "row: " << row.name;
  }
}

TEST(ScriptedServer, GzipBodyDecodesToTheScriptedBody) {
  auto server = start_server();
  ASSERT_TRUE(server);
  std::string body(100000, 'a');
  // Every seventh byte becomes a digit (index 0 gives '0', 7 gives '7', 14 gives '4'). The body
  // still compresses well, but a decoder that lost or shifted bytes would no longer match it.
  for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('0' + i % 10);
  auto reply = ScriptedReply::json(body);
  reply.gzip = true;
  server->set_reply("/mcp/tool/ping", reply);
  RawClient client(server->port());
  client.send(post_request);
  std::string answer = client.read_to_end();
  auto head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string head = answer.substr(0, head_end);
  EXPECT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos) << head;
  std::string encoded = answer.substr(head_end + 4);
  // The declared length must be that of the gzip bytes on the wire, not of the 100000-byte body
  // they decode to.
  EXPECT_NE(head.find("Content-Length: " + std::to_string(encoded.size())), std::string::npos);
  EXPECT_LT(encoded.size(), body.size());
  EXPECT_TRUE(gunzip(encoded) == body);  // no dump of 100 kB on failure
}

// Neither request asks for the connection to be closed, so the way it ends comes from the script.
// Both cases yield no bytes; the error code alone tells an orderly close from a reset.
TEST(ScriptedServer, ClosesOrResetsWithoutAnswering) {
  auto server = start_server();
  ASSERT_TRUE(server);
  ScriptedReply close_reply;
  close_reply.close_without_reply = true;
  server->set_reply("/close", close_reply);
  ScriptedReply reset_reply;
  reset_reply.reset_connection = true;
  server->set_reply("/reset", reset_reply);

  RawClient closing(server->port());
  closing.send("POST /close HTTP/1.1\r\ncontent-length: 0\r\n\r\n");
  // Starting from -1 shows that the 0 expected below was really stored by read_to_end.
  int error = -1;
  EXPECT_EQ(closing.read_to_end(nullptr, &error), "");
  EXPECT_EQ(error, 0);

  RawClient resetting(server->port());
  resetting.send("POST /reset HTTP/1.1\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(resetting.read_to_end(nullptr, &error), "");
  EXPECT_TRUE(tessor::platform::is_peer_gone(error)) << error;
  // A request is counted even when its script sends no answer.
  EXPECT_EQ(server->request_count(), 2u);
}

TEST(ScriptedServer, DelaysAndDripsTheReply) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto reply = ScriptedReply::json("{\"ok\":true,\"data\":\"slow\"}");
  reply.delay = 150ms;
  reply.drip = true;
  server->set_reply("/mcp/tool/ping", reply);
  RawClient client(server->port());
  // The clock starts before the send, so the measured time includes the server's whole delay.
  // Started later, it could come out under 150 ms on a correct server.
  auto started = std::chrono::steady_clock::now();
  client.send(post_request);
  int reads = 0;
  std::string answer = client.read_to_end(&reads);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  // 25 is the length of the scripted body, so this compares the end of the answer and shows that
  // dripping kept the bytes in order.
  EXPECT_EQ(answer.substr(answer.size() - 25), "{\"ok\":true,\"data\":\"slow\"}");
  // Dripped bytes arrive in separate reads; many more than one even on a busy machine.
  EXPECT_GT(reads, 5);
}

TEST(ScriptedServer, KeepsTheConnectionForFurtherAndPipelinedRequests) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->set_reply("/a", ScriptedReply::with_status(200, "A"));
  server->set_reply("/b", ScriptedReply::with_status(200, "BB"));
  RawClient client(server->port());
  client.send("POST /a HTTP/1.1\r\ncontent-length: 2\r\n\r\nhi");
  const std::string a_reply = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA";
  // The server keeps this connection open, so the client must read an exact number of bytes;
  // read_to_end would wait for an end that does not come. The expected replies carry no Connection
  // header for the same reason.
  EXPECT_EQ(client.read_exactly(a_reply.size()), a_reply);
  // Two requests in one write, the second body chunked.
  client.send(
      "GET /b HTTP/1.1\r\n\r\nPOST /a HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nx-trailer: 1\r\n\r\n");
  const std::string b_reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nBB";
  // Both answers must arrive in the order of the requests, although the two requests came in a
  // single write.
  EXPECT_EQ(client.read_exactly(b_reply.size() + a_reply.size()), b_reply + a_reply);
  ASSERT_TRUE(server->wait_for_requests(3, 10s));
  auto requests = server->requests();
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  // The chunks of 3 and 2 bytes join to "abcde". The chunk extension and the trailer stay out of
  // the body, while raw below keeps them and begins exactly where the GET ended.
  EXPECT_EQ(requests[2].body, "abcde");
  EXPECT_EQ(requests[2].raw,
            "POST /a HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n"
            "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nx-trailer: 1\r\n\r\n");
}

TEST(ScriptedServer, MatchesProxyFormTargetsAndHandlersSeeTheRequest) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->set_handler("/echo", [](const tessor::sim::RecordedRequest& request) {
    return ScriptedReply::with_status(200, request.method + " " + request.body);
  });
  server->set_default_reply(ScriptedReply::with_status(418, "default"));
  RawClient client(server->port());
  // This target is a whole URL, as a client sends it to a proxy. The handler is registered under
  // the path alone and must still be found.
  client.send("POST http://127.0.0.1:1/echo HTTP/1.1\r\ncontent-length: 3\r\n\r\nxyz");
  // 46 is the full reply: 17 bytes of status line, 19 of Content-Length, 2 of blank line and 8 of
  // body.
  EXPECT_EQ(client.read_exactly(46), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOST xyz");
  client.send("POST /other HTTP/1.1\r\nconnection: close\r\n\r\n");
  std::string answer = client.read_to_end();
  // Without a scripted reason, 418 goes out with the plain word "Status".
  EXPECT_EQ(answer.rfind("HTTP/1.1 418 Status\r\n", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 7), "default");
}

// The faults lie in the request line, a header line, the length value and a chunk size. No row
// asks for the connection to be closed, so read_to_end depends on the server closing it after the
// 400.
TEST(ScriptedServer, AnswersMalformedRequestsWith400AndRecordsThem) {
  const char* rows[] = {
      "NONSENSE\r\n\r\n",
      "POST / HTTP/1.1\r\nno colon here\r\n\r\n",
      "POST / HTTP/1.1\r\ncontent-length: ten\r\n\r\n",
      "POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const char* row : rows) {
    auto server = start_server();
    ASSERT_TRUE(server);
    RawClient client(server->port());
    client.send(row);
    std::string answer = client.read_to_end();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << "row: " << row;
    ASSERT_EQ(server->request_count(), 1u) << "row: " << row;
    EXPECT_EQ(server->requests()[0].raw, row);
  }
}

// Three connections are open at the stop: one whose reply is an hour away, one that has sent
// nothing, and one that has sent 9 of its 100 body bytes. A server thread may thus be sleeping or
// blocked in a read, and stopping has to wake it either way.
TEST(ScriptedServer, StopsWhileAReplyIsDelayedOrAClientIsIdle) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto reply = ScriptedReply::json("{}");
  reply.delay = std::chrono::hours(1);
  server->set_reply("/mcp/tool/ping", reply);
  RawClient waiting(server->port());
  waiting.send(post_request);
  RawClient idle(server->port());
  RawClient half(server->port());
  half.send("POST / HTTP/1.1\r\ncontent-length: 100\r\n\r\nonly part");
  // Stopping before the complete request was taken in would not exercise the delayed reply, so the
  // test waits for its record first.
  ASSERT_TRUE(server->wait_for_requests(1, 10s));
  server.reset();  // must return: joins every thread
  // The delayed reply is dropped at the stop, not sent early.
  EXPECT_EQ(waiting.read_to_end(), "");
}

// The first server chooses its own port; the second is told to use that same one. The failure must
// come back as an error value that names the port.
TEST(ScriptedServer, ReportsAPortAlreadyInUse) {
  auto first = start_server();
  ASSERT_TRUE(first);
  auto second = ScriptedServer::start(first->port());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("cannot listen on 127.0.0.1:" + std::to_string(first->port())),
            std::string::npos)
      << second.error();
}

}  // namespace
