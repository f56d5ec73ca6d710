// Tests of the reply reader, fed from memory in several splits: framings, interim replies,
// malformed heads and bodies, the head limit and the body limit at its edge.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/http/reply_reader.h"

namespace {

using tessor::Result;
using tessor::backend::http::ByteSource;
using tessor::backend::http::reply_body_limit;
using tessor::backend::http::reply_head_limit;
using tessor::backend::http::ReplyHead;
using tessor::backend::http::ReplyReader;

// Hands out `bytes` at most `split` at a time, then the end of the stream (or `failure`).
class MemorySource final : public ByteSource {
 public:
  MemorySource(std::string bytes, std::size_t split, std::string failure = {})
      : bytes_(std::move(bytes)), split_(split), failure_(std::move(failure)) {}

  Result<std::size_t> read(char* buffer, std::size_t capacity) override {
    if (position_ == bytes_.size() && !failure_.empty()) return tessor::fail(failure_);
    std::size_t n = std::min({capacity, split_, bytes_.size() - position_});
    std::copy_n(bytes_.data() + position_, n, buffer);
    position_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t split_;
  std::string failure_;
  std::size_t position_ = 0;
};

// "STATUS BODY" for a reply read whole, "head: TEXT" or "body: TEXT" for a failure.
std::string outcome(const std::string& reply, std::size_t split, std::string failure = {}) {
  MemorySource source(reply, split, std::move(failure));
  ReplyReader reader(source);
  auto head = reader.read_head();
  if (!head) return "head: " + head.error();
  auto body = reader.read_body(head.value());
  if (!body) return "body: " + body.error();
  return std::to_string(head.value().status) + " " + body.value();
}

const std::vector<std::size_t> splits = {1, 2, 3, 7, 64, 1 << 20};

struct Case {
  const char* name;
  std::string reply;
  std::string expected;
};

void check_all_splits(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (std::size_t split : splits) {
      EXPECT_EQ(outcome(c.reply, split), c.expected) << c.name << ", split " << split;
    }
  }
}

TEST(ReplyReader, Framings) {
  check_all_splits({
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "200 hello"},
      {"content-length, bytes after the body ignored",
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhelloEXTRA", "200 hello"},
      {"content-length zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "200 "},
      {"repeated equal content-length",
       "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n"
       "Content-Length: 2\r\n\r\nok",
       "200 ok"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;name=value\r\n"
       " world\r\n0\r\nX-Checksum: 1\r\n\r\n",
       "200 hello world"},
      {"chunked, bare line feeds and upper-case hex",
       "HTTP/1.1 200 OK\nTransfer-Encoding: Chunked\n\nA\n0123456789\n0\n\n", "200 0123456789"},
      {"chunked, space before extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2 ;x\r\nok\r\n0\r\n\r\n",
       "200 ok"},
      {"chunked overrides content-length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       "200 ok"},
      {"identity coding then chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "200 ok"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nall of it\r\n", "200 all of it\r\n"},
      {"until close, empty", "HTTP/1.1 200 OK\r\n\r\n", "200 "},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", "200 ok"},
      {"empty reason phrase", "HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n", "404 "},
      {"interim replies skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "200 ok"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", "204 "},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\nhello", "304 "},
      {"status above 599", "HTTP/1.1 600 Odd\r\nContent-Length: 1\r\n\r\nx", "600 x"},
  });
}

TEST(ReplyReader, MalformedOrCutShort) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  check_all_splits({
      {"nothing at all", "", "head: io: connection closed before a response was received"},
      {"only an interim reply", "HTTP/1.1 100 Continue\r\n\r\n",
       "head: io: connection closed before a response was received"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le",
       "head: io: connection closed in the middle of the response head"},
      {"status line cut short", "HTTP/1.1 2",
       "head: io: connection closed in the middle of the response head"},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", "head: protocol: invalid status line"},
      {"status below 100", "HTTP/1.1 099 Odd\r\n\r\n", "head: protocol: invalid status line"},
      {"letters in status", "HTTP/1.1 2x0 OK\r\n\r\n", "head: protocol: invalid status line"},
      {"not HTTP", "ICY 200 OK\r\n\r\n", "head: protocol: invalid status line"},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", "head: protocol: unsupported HTTP version"},
      {"HTTP/3.0", "HTTP/3.0 200 OK\r\n\r\n", "head: protocol: unsupported HTTP version"},
      {"empty first line", "\r\nHTTP/1.1 200 OK\r\n\r\n", "head: protocol: invalid status line"},
      {"control byte in reason", "HTTP/1.1 200 O\x01K\r\n\r\n",
       "head: protocol: invalid status line"},
      {"space in header name", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
       "head: protocol: invalid header name"},
      {"space before colon", "HTTP/1.1 200 OK\r\nName : x\r\n\r\n",
       "head: protocol: invalid header name"},
      {"empty header name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n",
       "head: protocol: invalid header name"},
      {"no colon", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
       "head: protocol: invalid header name"},
      {"folded first header", "HTTP/1.1 200 OK\r\n folded\r\n\r\n",
       "head: protocol: invalid header name"},
      {"control byte in value", std::string("HTTP/1.1 200 OK\r\nX: a\x01z\r\n\r\n"),
       "head: protocol: invalid header value"},
      {"NUL in value", std::string("HTTP/1.1 200 OK\r\nX: a\0z\r\n\r\n", 27),
       "head: protocol: invalid header value"},
      {"bare carriage return in value", "HTTP/1.1 200 OK\r\nX: a\rz\r\n\r\n",
       "head: protocol: invalid header value"},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
       "head: protocol: unexpected switch of protocols (status 101)"},
      {"content-length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello",
       "head: protocol: invalid content-length"},
      {"negative content-length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "head: protocol: invalid content-length"},
      {"content-length in hex", "HTTP/1.1 200 OK\r\nContent-Length: 0x5\r\n\r\nhello",
       "head: protocol: invalid content-length"},
      {"content-length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello",
       "head: protocol: invalid content-length"},
      {"content-length with inner space", "HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\n\r\n",
       "head: protocol: invalid content-length"},
      {"content-length not a number, on a redirect",
       "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: abc\r\n\r\n",
       "head: protocol: invalid content-length"},
      {"empty content-length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
       "head: protocol: invalid content-length"},
      {"conflicting content-lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       "head: protocol: invalid content-length"},
      {"content-length body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
       "body: io: connection closed before the end of the response body"},
      {"gzip transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "head: protocol: unsupported transfer coding"},
      {"chunked not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "head: protocol: unsupported transfer coding"},
      {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       "head: protocol: unsupported transfer coding"},
      {"chunk size not hex", chunked + "xyz\r\n", "body: protocol: invalid chunk size"},
      {"chunk size missing", chunked + "\r\nhello\r\n", "body: protocol: invalid chunk size"},
      {"chunk size then junk", chunked + "5 x\r\nhello\r\n0\r\n\r\n",
       "body: protocol: invalid chunk size"},
      {"chunk size line too long", chunked + "5;" + std::string(5000, 'a') + "\r\n",
       "body: protocol: invalid chunk size"},
      {"chunk data longer than its size", chunked + "5\r\nhello!\r\n0\r\n\r\n",
       "body: protocol: invalid chunk ending"},
      {"chunk data cut short", chunked + "5\r\nhel",
       "body: io: connection closed before the end of the response body"},
      {"no last chunk", chunked + "5\r\nhello\r\n",
       "body: io: connection closed before the end of the response body"},
      {"trailers cut short", chunked + "0\r\nX: y\r\n",
       "body: io: connection closed before the end of the response body"},
      {"malformed trailer", chunked + "0\r\nnot a field\r\n\r\n",
       "body: protocol: invalid trailer name"},
  });
}

TEST(ReplyReader, SourceFailuresPassThroughUnchanged) {
  const std::string reset = "io: Connection reset by peer (os error 104)";
  for (std::size_t split : splits) {
    EXPECT_EQ(outcome("HTTP/1.1 200 OK\r\n", split, reset), "head: " + reset) << split;
    EXPECT_EQ(outcome("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", split, reset),
              "body: " + reset)
        << split;
    EXPECT_EQ(outcome("HTTP/1.1 200 OK\r\n\r\nhello", split, reset), "body: " + reset) << split;
  }
}

TEST(ReplyReader, HeadersAreLowerCasedTrimmedAndUnfolded) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-TYPE: \t text/plain \t\r\nX-Long: first\r\n  second\r\n"
      "\tthird\r\nX-Empty:\r\nx-long: other\r\n\r\n";
  for (std::size_t split : splits) {
    MemorySource source(reply, split);
    ReplyReader reader(source);
    auto head = reader.read_head();
    ASSERT_TRUE(head) << head.error();
    const ReplyHead& h = head.value();
    ASSERT_EQ(h.headers.size(), 4u);
    EXPECT_EQ(h.headers[0].name, "content-type");
    EXPECT_EQ(*h.find("content-type"), "text/plain");
    EXPECT_EQ(*h.find("x-long"), "first second third") << "the first of two wins";
    EXPECT_EQ(*h.find("x-empty"), "");
    EXPECT_EQ(h.find("Content-Type"), nullptr) << "lookups are by the lower-case name";
  }
}

// A reply whose head is exactly `size` bytes, padded with one long header.
std::string reply_with_head_size(std::size_t size) {
  std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
  std::string end = "\r\nContent-Length: 2\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end + "ok";
}

TEST(ReplyReader, HeadLimit) {
  const std::string too_big = "head: response header is too big: 65537 > 65536";
  for (std::size_t split : {std::size_t{1000}, std::size_t{1} << 20}) {
    EXPECT_EQ(outcome(reply_with_head_size(reply_head_limit), split), "200 ok") << split;
    EXPECT_EQ(outcome(reply_with_head_size(reply_head_limit + 1), split), too_big) << split;
    EXPECT_EQ(outcome(reply_with_head_size(3 * reply_head_limit), split), too_big) << split;
    // One endless line, and a stream of short header lines: both stop at the limit.
    EXPECT_EQ(outcome("HTTP/1.1 200 OK\r\nX: " + std::string(200000, 'a'), split), too_big);
    std::string many = "HTTP/1.1 200 OK\r\n";
    while (many.size() < 200000) many += "X: y\r\n";
    EXPECT_EQ(outcome(many, split), too_big) << split;
  }
  // The limit applies to each head, not to the interim replies before it together.
  std::string interim = "HTTP/1.1 100 Continue\r\nX-Pad: ";
  interim += std::string(reply_head_limit - interim.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(interim.size(), reply_head_limit);
  EXPECT_EQ(outcome(interim + reply_with_head_size(reply_head_limit), 4096), "200 ok");
}

TEST(ReplyReader, TrailerSectionIsBounded) {
  std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
  while (reply.size() < 200000) reply += "X: y\r\n";
  EXPECT_EQ(outcome(reply, 4096), "body: protocol: trailer section is too big");
}

// Body limit: only bodies shorter than 10485760 bytes are accepted, whatever the framing, even
// when the body ends exactly at the limit.
TEST(ReplyReader, BodyLimitAtItsEdge) {
  const std::string too_large = "body: the response body is larger than request limit: 10485760";
  for (std::size_t size : {reply_body_limit - 1, reply_body_limit, reply_body_limit + 1}) {
    std::string body(size, 'b');
    body[0] = 'a';
    std::string sized =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
    std::string until_close = "HTTP/1.1 200 OK\r\n\r\n" + body;
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < size; at += 1 << 20) {
      std::size_t piece = std::min<std::size_t>(1 << 20, size - at);
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx\r\n", piece);
      chunked += hex + body.substr(at, piece) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    for (std::size_t split : {std::size_t{65536}, std::size_t{1} << 24}) {
      bool fits = size < reply_body_limit;
      for (const std::string* reply : {&sized, &until_close, &chunked}) {
        std::string got = outcome(*reply, split);
        if (fits) {
          EXPECT_TRUE(got == "200 " + body)
              << "size " << size << ", split " << split << ": " << got.substr(0, 80);
        } else {
          EXPECT_EQ(got, too_large) << "size " << size << ", split " << split;
        }
      }
    }
  }
  // A declared length or chunk size at the limit fails at once, without waiting for the bytes.
  EXPECT_EQ(outcome("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 64),
            too_large);
  EXPECT_EQ(outcome("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "ffffffffffffffffffffffff\r\n",
                    64),
            too_large);
}

}  // namespace
