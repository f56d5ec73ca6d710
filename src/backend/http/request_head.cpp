// Writes request heads. Header names go out in lower case; no connection, expect, cookie or
// authorization header is ever sent, so every call stands alone.
#include "backend/http/request_head.h"

#include "base/base64.h"

namespace tessor::backend::http {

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
    out += base64_encode(head.http_proxy->username + ":" + head.http_proxy->password);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace tessor::backend::http
