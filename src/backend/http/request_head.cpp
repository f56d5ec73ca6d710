// Writes request heads. Header names go out in lower case; no connection, expect, cookie or
// authorization header is ever sent, so every call stands alone.
#include "backend/http/request_head.h"

namespace tessor::backend::http {

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += left == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string request_head_bytes(const RequestHead& head) {
  const Url& url = *head.url;
  std::string authority = url.authority();
  std::string out;
  out.reserve(256 + url.target.size());
  out += head.method;
  out += ' ';
  if (head.http_proxy != nullptr) {
    out += url.scheme;
    out += "://";
    out += authority;
  }
  out += url.target;
  out += " HTTP/1.1\r\nhost: ";
  out += authority;
  out += "\r\n";
  if (head.has_body) {
    out += "content-type: ";
    out += head.content_type;
    out += "\r\ncontent-length: ";
    out += std::to_string(head.content_length);
    out += "\r\n";
  }
  out += "accept: */*\r\naccept-encoding: gzip\r\nuser-agent: ";
  out += user_agent;
  out += "\r\n";
  if (head.http_proxy != nullptr &&
      (!head.http_proxy->username.empty() || !head.http_proxy->password.empty())) {
    out += "proxy-authorization: Basic ";
    out += base64(head.http_proxy->username + ":" + head.http_proxy->password);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace tessor::backend::http
