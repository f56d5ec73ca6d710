// --check, on the bridge's own road: find_backend_port, the application at its port (followed
// after a refusal, as in a call), call_tool with the catalogue's route for list_sessions, and the
// HTTP client with its proxy choice and owner check. The owner lookup is watched to tell the
// person whose listener answered.
#include "cli/check.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/socket_owner.h"
#include "tools/application.h"
#include "tools/tool_calls.h"

namespace tessor::cli {
namespace {

// The lookup the call uses, which keeps the last answer it gave.
class WatchedOwners final : public backend::http::OwnerLookup {
 public:
  explicit WatchedOwners(const backend::http::OwnerLookup& system) : system_(system) {}

  platform::SocketOwner owner_of_peer(platform::SocketHandle connected) const override {
    last_ = system_.owner_of_peer(connected);
    return *last_;
  }
  platform::UserId own_user() const override { return system_.own_user(); }

  const std::optional<platform::SocketOwner>& last() const { return last_; }

 private:
  const backend::http::OwnerLookup& system_;
  mutable std::optional<platform::SocketOwner> last_;
};

std::string owner_text(const platform::SocketOwner& owner, const platform::UserId& own) {
  using Kind = platform::SocketOwner::Kind;
  switch (owner.kind) {
    case Kind::user:
      if (owner.user == own) return "yours";
      if (owner.user.is_system) return std::string(platform::system_user_name()) + "'s";
      return "another user's: the bridge sends it nothing";
    case Kind::not_this_user:
      return "another user's (the system will not say whose): the bridge sends it nothing";
    case Kind::unknown:
      break;
  }
  return "not known (the system does not say); the bridge sends the calls all the same";
}

std::string route_text(const backend::http::ProxySettings& proxies, std::uint16_t port) {
  auto proxy = proxies.proxy_for("127.0.0.1", port);
  if (!proxy) return "none: " + proxy.error();
  if (!proxy.value()) return "direct to 127.0.0.1:" + std::to_string(port);
  const backend::http::Url& url = proxy.value()->url;
  return "through the proxy " + url.scheme + "://" + url.host_and_port() + " (from " +
         proxies.source() + "; NO_PROXY does not list 127.0.0.1)";
}

// "a text result of 245 bytes": what a host would be given, without a byte of it.
std::string answer_text(const json::Value& result) {
  std::string kind = "result";
  if (const json::Value* content = json::get_member(result, "content");
      content != nullptr && content->is_array() && !content->as_array().empty()) {
    if (const json::Value* type = json::get_member(content->as_array()[0], "type");
        type != nullptr && type->is_string()) {
      kind = std::string(type->as_string()) + " result";
    }
  }
  return "a " + kind + " of " + std::to_string(json::compact_text_size(result)) + " bytes";
}

std::string milliseconds_text(std::chrono::steady_clock::duration elapsed) {
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

}  // namespace

CheckOutcome run_check(const CheckRoad& road) {
  CheckOutcome outcome;
  auto line = [&](std::string_view name, const std::string& value) {
    outcome.report.append(name).append(": ").append(value).append("\n");
  };
  std::optional<std::string> port_file = road.port_file();
  line("port file", port_file ? *port_file : "none: neither APPDATA nor HOME is set");
  auto found = road.find_port();
  if (!found) {
    outcome.failure = found.error();
    return outcome;
  }
  const std::uint16_t port = found.value();
  line("port", std::to_string(port));

  // One reading of the environment for the line shown and the call made.
  std::optional<backend::http::ProxySettings> from_environment;
  if (road.route.proxies == nullptr) {
    from_environment = backend::http::ProxySettings::from_process_environment();
  }
  const backend::http::ProxySettings& proxies =
      road.route.proxies != nullptr ? *road.route.proxies : *from_environment;
  line("route", route_text(proxies, port));

  WatchedOwners owners(*road.route.owners);
  backend::Route route = road.route;
  route.owners = &owners;
  route.proxies = &proxies;
  tools::ApplicationAtPort application(port, route, road.find_port);
  auto params = json::parse_value(R"({"arguments":{},"name":"list_sessions"})");
  const auto started = std::chrono::steady_clock::now();
  auto result = tools::call_tool(params.value().root(), application);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  const std::uint16_t reached = application.port().current();
  if (reached != port) {
    line("port", "refused at " + std::to_string(port) + "; the port file now names " +
                     std::to_string(reached) + ", and the call went there");
  }
  if (owners.last()) {
    line("listener", owner_text(*owners.last(), owners.own_user()));
  } else {
    auto proxy = proxies.proxy_for("127.0.0.1", reached);
    line("listener",
         proxy && proxy.value() ? "not checked: the proxy receives the calls" : "none reached");
  }
  if (!result) {
    outcome.failure = result.error();
    return outcome;
  }
  line("Tessor", "answered list_sessions in " + milliseconds_text(elapsed) + " with " +
                     answer_text(result.value().root()) +
                     " (not shown: it may name hosts and users)");
  return outcome;
}

}  // namespace tessor::cli
