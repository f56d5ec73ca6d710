// call_backend: one POST of the arguments' compact JSON to the local application, the reply read
// as text in a second step, and the reply envelope judged. Each step adds its own prefix to the
// client's failure text, once.
#include "backend/backend_request.h"

#include <optional>
#include <string>

#include "backend/http/client.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tessor::backend {

Result<json::Document> call_backend(std::uint16_t port, std::string_view path,
                                    const json::Value& arguments, platform::Watch* watch,
                                    const Route& route) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  std::string body = json::to_compact_text(arguments);

  // The environment is read anew for each call, so a changed proxy setting takes effect at once.
  std::optional<http::ProxySettings> from_environment;
  if (route.proxies == nullptr) from_environment = http::ProxySettings::from_process_environment();
  auto response =
      http::post(url, "application/json", body, route.proxies ? *route.proxies : *from_environment,
                 watch, *route.owners, *route.connector);
  // The failure keeps its kind: a refused connection tells the caller that nothing was sent.
  if (!response) {
    return fail("HTTP request to Tessor failed: " + response.error(), response.failure_kind());
  }
  // Sent: a large upload's text goes back before the reply's body is read.
  body = std::string();

  auto text = response.value().read_text();
  if (!text) return fail("Failed to read Tessor response: " + text.error(), text.failure_kind());

  // The body is read where it stands: the reply's strings stay views into it, so a long text
  // reply is held once.
  auto parsed = json::parse_value_in_place(std::move(text).value());
  if (!parsed) return fail("Failed to parse Tessor response: " + parsed.error());

  json::Document& reply = parsed.value();
  const json::Value& envelope = reply.root();
  const json::Value* ok = json::get_member(envelope, "ok");
  if (ok != nullptr && ok->is_boolean() && ok->as_boolean()) {
    const json::Value* data = json::get_member(envelope, "data");
    reply.set_root(data != nullptr ? *data : json::Value());
    return parsed;
  }
  const json::Value* error = json::get_member(envelope, "error");
  if (error != nullptr && error->is_string()) return fail(std::string(error->as_string()));
  return fail("Unknown error");
}

}  // namespace tessor::backend
