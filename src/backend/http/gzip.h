// gzip decoding of reply bodies with zlib, bounded so that a small body cannot expand into
// unbounded memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::backend::http {

// The largest decoded body accepted. Replies are at most 10 MiB on the wire; JSON compresses
// about tenfold, so this leaves room for any real reply while a "gzip bomb" (1000:1 and more)
// is stopped long before it exhausts memory.
inline constexpr std::size_t decoded_body_limit = 128 * 1024 * 1024;

// Decodes one or more concatenated gzip members. Failure texts start with
// "gzip decompression failed: ". An empty input decodes to an empty text.
Result<std::string> gunzip(std::string_view compressed,
                           std::size_t output_limit = decoded_body_limit);

}  // namespace tessor::backend::http
