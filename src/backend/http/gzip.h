// gzip decoding of reply bodies with zlib, bounded so that a small body cannot expand into
// unbounded memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::backend::http {

// The largest decoded body accepted. Replies are at most 10 MiB on the wire; this leaves room
// for any real tool result (it all goes into an assistant's context) while a "gzip bomb" is
// stopped early. The bound is on bytes, and a parsed reply of tiny values ("[0,0,...]") takes
// about forty times its text in memory, so it is kept well below what a machine can hold.
inline constexpr std::size_t decoded_body_limit = 32 * 1024 * 1024;

// Decodes one or more concatenated gzip members. Failure texts start with
// "gzip decompression failed: ". An empty input decodes to an empty text.
Result<std::string> gunzip(std::string_view compressed,
                           std::size_t output_limit = decoded_body_limit);

}  // namespace tessor::backend::http
