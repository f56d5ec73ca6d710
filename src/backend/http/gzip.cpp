// Inflates straight into the growing output string, doubling its size as needed, so decoding
// costs one pass over the data and amortised constant work per byte.
#include "backend/http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace tessor::backend::http {
namespace {

Failure gzip_failure(std::string_view why) {
  return fail("gzip decompression failed: " + std::string(why));
}

// Owns a zlib inflate stream set up for the gzip wrapper only.
class Inflater {
 public:
  Inflater() { ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ready() const { return ready_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace

Result<std::string> gunzip(std::string_view compressed, std::size_t output_limit) {
  std::string out;
  if (compressed.empty()) return out;
  Inflater inflater;
  if (!inflater.ready()) return gzip_failure("out of memory");
  z_stream& stream = inflater.stream();

  std::size_t produced = 0;
  out.resize(std::min(output_limit, std::max<std::size_t>(compressed.size() * 4, 4096)));
  const auto* next_in = reinterpret_cast<const Bytef*>(compressed.data());
  std::size_t left_in = compressed.size();
  while (true) {
    if (produced == out.size()) {
      if (out.size() >= output_limit) {
        return gzip_failure("the decoded body is larger than " + std::to_string(output_limit) +
                            " bytes");
      }
      out.resize(std::min(output_limit, out.size() * 2));
    }
    // zlib counts in unsigned int; feed and drain in pieces no larger than that.
    auto in_piece = static_cast<uInt>(std::min<std::size_t>(left_in, UINT_MAX));
    auto out_piece = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT_MAX));
    stream.next_in = const_cast<Bytef*>(next_in);
    stream.avail_in = in_piece;
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = out_piece;

    int status = inflate(&stream, Z_NO_FLUSH);
    next_in += in_piece - stream.avail_in;
    left_in -= in_piece - stream.avail_in;
    produced += out_piece - stream.avail_out;

    if (status == Z_STREAM_END) {
      if (left_in == 0) break;
      // Another member follows (concatenated gzip files decode to the concatenated data).
      if (inflateReset(&stream) != Z_OK) return gzip_failure("corrupt gzip stream");
      continue;
    }
    if (status == Z_DATA_ERROR || status == Z_NEED_DICT) {
      return gzip_failure(stream.msg != nullptr ? stream.msg : "corrupt gzip stream");
    }
    if (status == Z_MEM_ERROR) return gzip_failure("out of memory");
    if (status == Z_BUF_ERROR || status == Z_OK) {
      // No progress possible with all input consumed and room left: the stream is cut short.
      if (left_in == 0 && produced < out.size()) return gzip_failure("unexpected end of file");
      continue;
    }
    return gzip_failure("corrupt gzip stream");
  }
  out.resize(produced);
  return out;
}

}  // namespace tessor::backend::http
