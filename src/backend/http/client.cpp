// One exchange per hop: choose the route (direct, http proxy or SOCKS tunnel), connect, write
// head and body together, read the reply head. The redirect loop sits above it and decides what
// the next hop may carry.
#include "backend/http/client.h"

#include "backend/http/body_text.h"
#include "backend/http/request_head.h"
#include "backend/http/socks.h"

namespace tessor::backend::http {
namespace {

struct Hop {
  std::unique_ptr<Link> connection;
  std::unique_ptr<ReplyReader> reader;
  ReplyHead head;
};

struct Outgoing {
  std::string_view method;
  bool with_body = false;
  std::string_view content_type;
  std::string_view body;
};

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Names the proxy in a connection failure, so a refused connection to the proxy is not taken
// for the local application being down (and its failure is plain, not a refusal by the target).
Failure proxy_connect_failure(const Proxy& proxy, Failure failure) {
  // Given up by the caller: its text is for no one, and its kind must reach the caller.
  if (failure.kind == FailureKind::abandoned) return failure;
  std::string_view detail = failure.text;
  if (detail.starts_with("io: ")) detail.remove_prefix(4);
  return fail("io: cannot connect to proxy " + proxy.url.host_and_port() + ": " +
              std::string(detail));
}

Result<std::unique_ptr<Link>> open_to_proxy(const Proxy& proxy, const Connector& connector,
                                            Watch* watch) {
  auto link = connector.open(proxy.url.host, proxy.url.port, watch);
  if (!link) return proxy_connect_failure(proxy, std::move(link).failure());
  return link;
}

Result<std::unique_ptr<Link>> connect_route(const Url& target, const std::optional<Proxy>& proxy,
                                            const Connector& connector, Watch* watch) {
  // The one failure that keeps its kind: a direct connection the target refused.
  if (!proxy) return connector.open(target.host, target.port, watch);
  if (proxy->kind == ProxyKind::http) return open_to_proxy(*proxy, connector, watch);
  if (proxy->kind == ProxyKind::socks5h || proxy->kind == ProxyKind::socks4a) {
    auto link = open_to_proxy(*proxy, connector, watch);
    if (!link) return link;
    auto tunnel = socks_connect(*link.value(), *proxy, target.host, target.port);
    if (!tunnel) return tunnel.failure();
    return link;
  }
  // socks5 and socks4 take addresses: resolve here and, like a direct connection, try each
  // address until the proxy reaches one.
  auto addresses = resolve_addresses(target.host, proxy->kind == ProxyKind::socks4);
  if (!addresses) return addresses.failure();
  Failure last{""};
  for (const std::string& address : addresses.value()) {
    auto link = open_to_proxy(*proxy, connector, watch);
    if (!link) return link;
    auto tunnel = socks_connect(*link.value(), *proxy, address, target.port);
    if (tunnel) return link;
    // Given up by the caller: no other address is tried.
    if (tunnel.failure_kind() == FailureKind::abandoned) return tunnel.failure();
    last = std::move(tunnel).failure();
  }
  return last;
}

// Sends the request while watching for the reply. A final reply that comes before the body is
// all sent ends the upload: an application may refuse a large body after its head and stop
// reading, and would hold the bridge until it closed the connection. Interim (1xx) replies do
// not stop it. The final head when it came early, else nothing.
Result<std::optional<ReplyHead>> send_request(Link& connection, ReplyReader& reader,
                                              std::string_view head, std::string_view body) {
  while (!head.empty() || !body.empty()) {
    auto sent = connection.write_until_answered(head, body);
    if (!sent) return sent.failure();
    if (head.empty() && body.empty()) break;
    do {
      auto reply = reader.read_next_head();
      if (!reply) return reply.failure();
      if (reply.value().status >= 200) return std::optional<ReplyHead>(std::move(reply).value());
    } while (reader.has_buffered_bytes());
  }
  return std::optional<ReplyHead>();
}

Result<Hop> exchange(const Url& target, const Outgoing& request, const ProxySettings& proxies,
                     Watch* watch, const OwnerLookup& owners, const Connector& connector) {
  auto proxy = proxies.proxy_for(target.host, target.port);
  if (!proxy) return proxy.failure();
  auto connection = connect_route(target, proxy.value(), connector, watch);
  if (!connection) return connection.failure();
  if (!proxy.value()) {
    auto allowed = check_peer_owner(owners, connection.value()->socket(), target);
    if (!allowed) return allowed.failure();
  }

  RequestHead head;
  head.method = request.method;
  head.url = &target;
  head.has_body = request.with_body;
  head.content_type = request.content_type;
  head.content_length = request.body.size();
  if (proxy.value() && proxy.value()->kind == ProxyKind::http)
    head.http_proxy = &proxy.value()->url;
  std::string head_bytes = request_head_bytes(head);

  Hop hop;
  hop.connection = std::move(connection).value();
  hop.reader = std::make_unique<ReplyReader>(*hop.connection);
  auto early =
      send_request(*hop.connection, *hop.reader, head_bytes, request.with_body ? request.body : "");
  // A server may answer and close before taking the whole body (an early error status, say);
  // its reply says more than the broken pipe does. Any other write failure ends the hop: the
  // peer may still be waiting for the rest and would never answer.
  if (!early &&
      (!hop.connection->peer_stopped_reading() || early.failure_kind() == FailureKind::abandoned)) {
    return early.failure();
  }
  if (early && early.value()) {
    hop.head = std::move(*early.value());
    return hop;
  }
  auto reply = hop.reader->read_head();
  if (!reply) return early ? reply.failure() : early.failure();
  hop.head = std::move(reply).value();
  return hop;
}

}  // namespace

Response::Response(std::unique_ptr<Link> connection, std::unique_ptr<ReplyReader> reader,
                   ReplyHead head)
    : connection_(std::move(connection)), reader_(std::move(reader)), head_(std::move(head)) {}

Result<std::string> Response::read_text() {
  auto raw = reader_->read_body(head_);
  if (!raw) return raw.failure();
  return body_text(head_, std::move(raw).value());
}

Result<Response> post(std::string_view url, std::string_view content_type, std::string_view body,
                      const ProxySettings& proxies, Watch* watch, const OwnerLookup& owners,
                      const Connector& connector) {
  auto first = parse_url(url);
  if (!first) return fail("invalid URL: " + first.error());
  if (first.value().scheme != "http") {
    return fail("unsupported URL scheme \"" + first.value().scheme +
                "\": only http:// is supported");
  }

  Url target = first.value();
  Outgoing request{"POST", true, content_type, body};
  int redirects = 0;
  while (true) {
    auto hop = exchange(target, request, proxies, watch, owners, connector);
    // A refusal counts only on the first hop: by a redirect's target the application has
    // already answered, so it is not one that has moved away. An exchange given up stays given
    // up on every hop.
    if (!hop) {
      if (redirects == 0 || hop.failure_kind() == FailureKind::abandoned) {
        return std::move(hop).failure();
      }
      return fail(std::move(hop).error());
    }
    int status = hop.value().head.status;
    const std::string* location = hop.value().head.find("location");

    if (is_redirect(status) && location != nullptr) {
      if (redirects == max_redirects) return fail("too many redirects");
      ++redirects;
      auto next = resolve_location(target, *location);
      if (!next) return fail("invalid redirect location: " + next.error());
      if (next.value().scheme != "http") {
        return fail("redirect to an unsupported URL scheme \"" + next.value().scheme +
                    "\": only http:// is supported");
      }
      if (status == 307 || status == 308) {
        // These keep the method and body. The body holds the tool's arguments, which may be
        // secrets: it only ever goes to the origin it was first sent to.
        if (request.with_body && !same_origin(next.value(), first.value())) {
          return fail("refused to send the request body to another origin on redirect (status " +
                      std::to_string(status) + " to " + next.value().scheme + "://" +
                      next.value().host_and_port() + ")");
        }
      } else {
        request = Outgoing{"GET", false, {}, {}};
      }
      target = std::move(next).value();
      continue;
    }
    if (status >= 400 && status <= 599) return fail("http status: " + std::to_string(status));
    return Response(std::move(hop.value().connection), std::move(hop.value().reader),
                    std::move(hop.value().head));
  }
}

}  // namespace tessor::backend::http
