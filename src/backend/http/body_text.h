// Turns a received body into text: gzip decoding when the reply says so, then the UTF-8 rule
// (text/* media types are repaired, anything else must already be valid).
#pragma once

#include <string>

#include "backend/http/reply_reader.h"
#include "base/result.h"

namespace tessor::backend::http {

Result<std::string> body_text(const ReplyHead& head, std::string raw_body);

}  // namespace tessor::backend::http
