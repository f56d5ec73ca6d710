// The bytes of a request head: request line and headers, in the fixed form and order the local
// application receives them.
#pragma once

#include <string>
#include <string_view>

#include "backend/http/url.h"

namespace tessor::backend::http {

inline constexpr std::string_view user_agent = "tessor-mcp-bridge/1.0.0";

struct RequestHead {
  std::string_view method;  // "POST" or "GET"
  const Url* url = nullptr;
  // With a body: its media type and length. A request without a body sends neither header.
  bool has_body = false;
  std::string_view content_type;
  std::size_t content_length = 0;
  // Through an http:// proxy the target is written in absolute form, and the proxy URL's user
  // info becomes a Basic proxy-authorization header.
  const Url* http_proxy = nullptr;
};

std::string request_head_bytes(const RequestHead& head);

}  // namespace tessor::backend::http
