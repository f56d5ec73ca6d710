// The HTTP reply reader on arbitrary bytes, delivered in arbitrary splits: the outcome (head and
// body, or the failure text) does not depend on how the bytes arrive, a head that is accepted has
// readable framing headers, an accepted body is always shorter than the body limit, and gzip
// decoding never yields more than the limit it is given.
//
// Input: byte 0 (FF) and byte 1 can ask for filler bytes after the input on the stream, so that
// bodies can reach the 10 MiB limit from a small input; byte 1 also seeds the split sizes; the
// rest is the reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "backend/http/gzip.h"
#include "backend/http/reply_reader.h"
#include "fuzz_checks.h"

namespace {

using tessor::backend::http::reply_body_limit;

// The reply bytes, then `filler` bytes of 'x', handed out in pieces of at most `max_piece` bytes
// whose sizes follow a small generator (max_piece 0: as much as asked for).
class SplitSource : public tessor::backend::http::ByteSource {
 public:
  SplitSource(std::string_view reply, std::size_t filler, std::size_t max_piece, std::uint32_t seed)
      : reply_(reply), filler_(filler), max_piece_(max_piece), state_(seed | 1) {}

  tessor::Result<std::size_t> read(char* buffer, std::size_t capacity) override {
    std::size_t n = std::min(capacity, reply_.size() + filler_ - position_);
    if (max_piece_ > 0) {
      // Small pieces through the reply itself, larger ones through the filler (10 MiB in pieces
      // of a few bytes would take seconds).
      std::size_t limit = position_ < reply_.size() ? max_piece_ : 65536;
      n = std::min(n, 1 + next() % limit);
    }
    std::size_t from_reply = position_ < reply_.size() ? std::min(n, reply_.size() - position_) : 0;
    if (from_reply > 0) std::memcpy(buffer, reply_.data() + position_, from_reply);
    std::memset(buffer + from_reply, 'x', n - from_reply);
    position_ += n;
    return n;
  }

 private:
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

  std::string_view reply_;
  std::size_t filler_;
  std::size_t max_piece_;
  std::uint32_t state_;
  std::size_t position_ = 0;
};

// The outcome of reading one reply, as text, so two readings compare at once.
std::string read_reply(tessor::backend::http::ByteSource& source, std::string& body_out,
                       bool& gzip) {
  using tessor::fuzz::require;
  tessor::backend::http::ReplyReader reader(source);
  auto head = reader.read_head();
  if (!head) return "head failure: " + head.error();
  std::string outcome = "status " + std::to_string(head.value().status) + "\n";
  require(head.value().status >= 200 && head.value().status <= 999, "a final status is 200..999",
          outcome);
  for (const auto& header : head.value().headers) {
    require(!header.name.empty() && std::none_of(header.name.begin(), header.name.end(),
                                                 [](char c) { return c >= 'A' && c <= 'Z'; }),
            "header names are lower case and not empty", header.name);
    require(header.value.find_first_of("\r\n") == std::string::npos,
            "header values hold no line break", header.value);
    outcome += header.name + ": " + header.value + "\n";
    if (header.name == "content-encoding" && header.value == "gzip") gzip = true;
  }
  auto body = reader.read_body(head.value());
  if (!body) {
    require(body.error() != "protocol: invalid content-length" &&
                body.error() != "protocol: unsupported transfer coding",
            "framing headers are judged with the head", body.error());
    return outcome + "body failure: " + body.error();
  }
  require(body.value().size() < reply_body_limit, "an accepted body is below the limit",
          std::to_string(body.value().size()));
  body_out = std::move(body).value();
  return outcome + "body of " + std::to_string(body_out.size()) + " bytes";
}

}  // namespace

// Mutations of an input with filler mostly drop it, so the slow filled streams stay a small
// share of the runs even though they reach code (the limit checks) that other inputs do not.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  if (size > 0 && data[0] == 0xFF && seed % 16 != 0) data[0] = 0;
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Only when byte 0 is FF, and then byte 1 picks the amount: a filled stream takes a good part
  // of a second to read under the sanitizers (see the mutator above).
  std::size_t filler = 0;
  if (data[0] == 0xFF) {
    static constexpr std::size_t filler_sizes[] = {100, reply_body_limit - 1, reply_body_limit,
                                                   reply_body_limit + 1};
    filler = filler_sizes[data[1] % 4];
  }
  std::uint32_t seed = data[1];
  std::size_t max_piece = 1 + (data[1] >> 4) * (data[1] >> 4);  // 1 .. 226 bytes a piece
  std::string_view reply(reinterpret_cast<const char*>(data) + 2, size - 2);

  SplitSource whole(reply, filler, 0, seed);
  std::string whole_body;
  bool gzip = false;
  std::string whole_outcome = read_reply(whole, whole_body, gzip);

  SplitSource pieces(reply, filler, max_piece, seed);
  std::string pieces_body;
  bool pieces_gzip = false;
  std::string pieces_outcome = read_reply(pieces, pieces_body, pieces_gzip);
  tessor::fuzz::require(whole_outcome == pieces_outcome && whole_body == pieces_body,
                        "the outcome does not depend on how the bytes arrive",
                        whole_outcome + "\n---\n" + pieces_outcome);

  if (gzip) {
    constexpr std::size_t output_limit = 1 << 20;
    auto decoded = tessor::backend::http::gunzip(whole_body, output_limit);
    if (decoded) {
      tessor::fuzz::require(decoded.value().size() <= output_limit,
                            "gzip decoding stays within its limit",
                            std::to_string(decoded.value().size()));
    }
  }
  return 0;
}
