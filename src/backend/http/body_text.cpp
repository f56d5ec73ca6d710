// Content decoding of a reply body. Only gzip is decoded: it is the only coding the client
// asks for; a body in any other coding is left as it came.
#include "backend/http/body_text.h"

#include "backend/http/gzip.h"
#include "base/utf8.h"

namespace tessor::backend::http {
namespace {

char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (to_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && starts_with_ignoring_case(text, lower);
}

bool is_gzip_encoded(const ReplyHead& head) {
  const std::string* coding = head.find("content-encoding");
  return coding != nullptr &&
         (equals_ignoring_case(*coding, "gzip") || equals_ignoring_case(*coding, "x-gzip"));
}

bool is_text_media_type(const ReplyHead& head) {
  const std::string* type = head.find("content-type");
  return type != nullptr && starts_with_ignoring_case(*type, "text/");
}

}  // namespace

Result<std::string> body_text(const ReplyHead& head, std::string raw_body) {
  std::string text = std::move(raw_body);
  if (is_gzip_encoded(head)) {
    auto decoded = gunzip(text);
    if (!decoded) return decoded.failure();
    text = std::move(decoded.value());
  }
  if (is_valid_utf8(text)) return text;
  if (is_text_media_type(head)) return replace_invalid_utf8(text);
  return fail("io: stream did not contain valid UTF-8");
}

}  // namespace tessor::backend::http
