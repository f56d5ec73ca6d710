// The bridge's HTTP/1.1 client: one POST per call on a connection of its own, redirects
// followed without leaking the body to other origins, the environment's proxy, and a reply
// whose body is read as text in a second step.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/http/connection.h"
#include "backend/http/link.h"
#include "backend/http/peer_owner.h"
#include "backend/http/proxy.h"
#include "backend/http/reply_reader.h"
#include "base/result.h"

namespace tessor::backend::http {

inline constexpr int max_redirects = 10;

// A final reply whose head has been read; its body still waits on the open connection, which
// closes when the Response goes away.
class Response {
 public:
  Response(std::unique_ptr<Link> connection, std::unique_ptr<ReplyReader> reader, ReplyHead head);

  int status() const { return head_.status; }
  const ReplyHead& head() const { return head_; }

  // The body, read whole: fewer than reply_body_limit bytes as received, gzip decoded when so
  // encoded, and UTF-8 (text/* bodies repaired, others refused when invalid). Call once.
  Result<std::string> read_text();

 private:
  std::unique_ptr<Link> connection_;
  std::unique_ptr<ReplyReader> reader_;
  ReplyHead head_;
};

// POSTs `body` to `url` (http:// only) and reads the reply head, following up to max_redirects
// redirects. 301/302/303 continue as a GET without the body; 307/308 repeat the POST, but only
// to the origin (scheme, host, port) of `url`. A final status of 400 to 599 fails with
// "http status: N". With a watch, every wait for the peer (each connect, the body's upload, the
// reply, and the reply's body read through the Response) goes through it; an exchange given up
// there fails with FailureKind::abandoned, on whichever hop it was.
// Only a direct connection to `url` itself that is refused fails with the kind
// connection_refused: nothing has been sent then, so the caller may try the application
// elsewhere. Every other failure is plain, including a proxy that refuses (it is not the
// application) and a redirect's target that refuses (the application has answered already).
// Every direct connection (the first and each redirect's) is checked with `owners` before
// anything is written on it; one owned by another user fails plainly, with nothing sent.
// Connections through a proxy, which the environment chose, are not checked. Every connection,
// to the target or to a proxy, comes from `connector`.
Result<Response> post(std::string_view url, std::string_view content_type, std::string_view body,
                      const ProxySettings& proxies, Watch* watch = nullptr,
                      const OwnerLookup& owners = system_owner_lookup(),
                      const Connector& connector = system_connector());

}  // namespace tessor::backend::http
