// Tests of reply body decoding: gzip (whole, concatenated, corrupt, cut short, bounded) and the
// UTF-8 rule for text/* and other media types.
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/http/body_text.h"
#include "backend/http/gzip.h"

namespace {

using tessor::backend::http::body_text;
using tessor::backend::http::gunzip;
using tessor::backend::http::Header;
using tessor::backend::http::ReplyHead;

std::string gzip(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

ReplyHead head_with(std::vector<Header> headers) {
  ReplyHead head;
  head.status = 200;
  head.headers = std::move(headers);
  return head;
}

std::string outcome(const ReplyHead& head, std::string raw) {
  auto text = body_text(head, std::move(raw));
  return text ? "text: " + text.value() : "failure: " + text.error();
}

TEST(BodyText, DecodingAndUtf8Rule) {
  const std::string json = "{\"ok\":true,\"data\":\"gr\xC3\xBC\xC3\x9F\"}";
  const std::string invalid =
      "a\xFF"
      "b\xC3";
  const std::string not_utf8 = "failure: io: stream did not contain valid UTF-8";
  const std::string replaced =
      "text: a\xEF\xBF\xBD"
      "b\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::vector<Header> headers;
    std::string raw;
    std::string expected;
  } cases[] = {
      {"plain JSON", {{"content-type", "application/json"}}, json, "text: " + json},
      {"no headers at all", {}, json, "text: " + json},
      {"gzip", {{"content-encoding", "gzip"}}, gzip(json), "text: " + json},
      {"GZIP in capitals", {{"content-encoding", "GZIP"}}, gzip(json), "text: " + json},
      {"x-gzip", {{"content-encoding", "x-gzip"}}, gzip(json), "text: " + json},
      {"two gzip members",
       {{"content-encoding", "gzip"}},
       gzip("{\"ok\":") + gzip("true}"),
       "text: {\"ok\":true}"},
      {"empty gzip body", {{"content-encoding", "gzip"}}, "", "text: "},
      {"other coding left as it came",
       {{"content-encoding", "br"}},
       "raw bytes",
       "text: raw bytes"},
      {"identity coding", {{"content-encoding", "identity"}}, json, "text: " + json},
      {"invalid UTF-8, JSON type", {{"content-type", "application/json"}}, invalid, not_utf8},
      {"invalid UTF-8, no type", {}, invalid, not_utf8},
      {"invalid UTF-8, text type", {{"content-type", "text/plain"}}, invalid, replaced},
      {"invalid UTF-8, text type with parameters and capitals",
       {{"content-type", "Text/HTML; charset=iso-8859-1"}},
       invalid,
       replaced},
      {"invalid UTF-8 inside gzip, JSON type",
       {{"content-encoding", "gzip"}, {"content-type", "application/json"}},
       gzip(invalid),
       not_utf8},
      {"invalid UTF-8 inside gzip, text type",
       {{"content-encoding", "gzip"}, {"content-type", "text/plain"}},
       gzip(invalid),
       replaced},
      {"'texts/' is not a text type", {{"content-type", "texts/plain"}}, invalid, not_utf8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(head_with(c.headers), c.raw), c.expected) << c.name;
  }
}

TEST(BodyText, CorruptGzip) {
  const std::string good = gzip("{\"ok\":true,\"data\":[1,2,3,4,5,6,7,8,9]}");
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 5] ^= 0x55;
  std::string bad_block = good;
  bad_block[10] = '\xFF';
  struct Case {
    const char* name;
    std::string raw;
    std::string expected;
  } cases[] = {
      {"not gzip at all", "{\"ok\":true}", "incorrect header check"},
      {"zlib wrapper instead of gzip", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8),
       "incorrect header check"},
      {"cut short", good.substr(0, good.size() / 2), "unexpected end of file"},
      {"trailer missing", good.substr(0, good.size() - 8), "unexpected end of file"},
      {"checksum wrong", bad_crc, "incorrect data check"},
      {"invalid deflate block", bad_block, "invalid block type"},
      {"garbage after a member", good + "junk", "incorrect header check"},
  };
  ReplyHead head = head_with({{"content-encoding", "gzip"}});
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(head, c.raw), "failure: gzip decompression failed: " + c.expected) << c.name;
  }
}

TEST(BodyText, GzipOutputIsBounded) {
  const std::string bomb = gzip(std::string(1 << 20, '\0'));
  EXPECT_LT(bomb.size(), 2000u);
  auto small = gunzip(bomb, 1000);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), "gzip decompression failed: the decoded body is larger than 1000 bytes");
  auto fits = gunzip(bomb, 1 << 20);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits.value().size(), std::size_t{1} << 20);

  // With the real bound: 40 members of 1 MiB of zeros each, about 40 KiB on the wire.
  std::string members;
  for (int i = 0; i < 40; ++i) members += bomb;
  auto big = gunzip(members);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(),
            "gzip decompression failed: the decoded body is larger than 33554432 bytes");
}

}  // namespace
