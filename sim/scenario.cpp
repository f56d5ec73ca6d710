// Reading scenario files strictly: an unknown member or a value of the wrong kind is an error
// naming the path and the member, so a typo never silently changes a demo.
#include "scenario.h"

#include <cmath>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/files.h"

namespace tessor::sim {

namespace {

// One hour. Small enough that the millisecond count also fits the int timeout used when the server
// waits.
constexpr std::uint64_t delay_limit_ms = 3'600'000;

// A JSON number that is a whole number in [low, high].
std::optional<std::uint64_t> whole_number(const json::Value& value, std::uint64_t low,
                                          std::uint64_t high) {
  // Accepts a floating value with no fraction as well, so 200.0 counts as 200 while 200.5 is
  // refused. The test against `high` comes before the cast because converting a double that does
  // not fit the integer type is undefined; NaN fails the comparison with its own floor. `low` is
  // checked once for both kinds at the end.
  std::uint64_t n = 0;
  if (value.kind() == json::Value::Kind::unsigned_integer) {
    n = value.as_unsigned();
  } else if (value.kind() == json::Value::Kind::floating) {
    double d = value.as_floating();
    if (d != std::floor(d) || d < 0 || d > static_cast<double>(high)) return std::nullopt;
    n = static_cast<std::uint64_t>(d);
  } else {
    return std::nullopt;
  }
  if (n < low || n > high) return std::nullopt;
  return n;
}

// Goes through the members in file order and stops at the first bad one. The error text names the
// member but not the endpoint path, which parse_scenario puts in front.
Result<ScenarioReply> parse_reply(const json::Value& entry) {
  if (!entry.is_object()) return fail("a reply must be a JSON object");
  ScenarioReply reply;
  // Counts the members that decide what is sent in place of the usual answer. They exclude each
  // other, which can be judged only after the loop, since they may come in any order.
  int bodies = 0;
  for (const json::Member& member : entry.as_object()) {
    const std::string name(member.name);
    const json::Value& value = member.value;
    if (name == "envelope") {
      // Any JSON value will do, null included: it is written back as text, and the flag later
      // selects the JSON content type.
      reply.body = json::to_compact_text(value);
      reply.body_is_json = true;
      ++bodies;
    } else if (name == "body") {
      if (!value.is_string()) return fail("'body' must be a string");
      reply.body = value.as_string();
      ++bodies;
    } else if (name == "raw") {
      if (!value.is_string()) return fail("'raw' must be a string");
      reply.raw = value.as_string();
      ++bodies;
    } else if (name == "close_without_reply") {
      if (!value.is_boolean()) return fail("'close_without_reply' must be true or false");
      reply.close_without_reply = value.as_boolean();
      // An explicit false asks for nothing, so it may stand beside a body without counting as a
      // second one.
      if (reply.close_without_reply) ++bodies;
    } else if (name == "status") {
      auto status = whole_number(value, 100, 999);
      if (!status) return fail("'status' must be a whole number from 100 to 999");
      reply.status = static_cast<int>(*status);
    } else if (name == "headers") {
      if (!value.is_object()) return fail("'headers' must be an object of strings");
      for (const json::Member& header : value.as_object()) {
        const std::string header_name(header.name);
        if (!header.value.is_string()) {
          return fail("header '" + header_name + "' must have a string value");
        }
        // A line break in a name or value would end the header line early and let the rest pass as
        // further headers or as the body. A colon or space in the name would move the point where
        // the name ends.
        if (header_name.empty() || header_name.find_first_of(":\r\n ") != std::string::npos ||
            header.value.as_string().find_first_of("\r\n") != std::string::npos) {
          return fail("header '" + header_name + "' is not a valid header line");
        }
        reply.headers.push_back({header_name, std::string(header.value.as_string())});
      }
    } else if (name == "delay_ms") {
      auto delay = whole_number(value, 0, delay_limit_ms);
      if (!delay) {
        return fail("'delay_ms' must be a whole number from 0 to " +
                    std::to_string(delay_limit_ms));
      }
      reply.delay = std::chrono::milliseconds(*delay);
    } else if (name == "gzip" || name == "chunked") {
      if (!value.is_boolean()) return fail("'" + name + "' must be true or false");
      (name == "gzip" ? reply.gzip : reply.chunked) = value.as_boolean();
    } else {
      return fail("unknown member '" + name +
                  "' (known: envelope, body, raw, close_without_reply, status, headers, "
                  "delay_ms, gzip, chunked)");
    }
  }
  if (bodies > 1) {
    return fail("give at most one of 'envelope', 'body', 'raw' and 'close_without_reply'");
  }
  return reply;
}

// A scenario is a few replies; 64 MiB leaves room for large scripted bodies.
constexpr std::size_t scenario_file_limit = std::size_t{64} << 20;

}  // namespace

// Lays the scenario over the usual answer. With {"status": 503} alone the usual body and headers
// stay and just the status changes; with {"body": "x", "status": 503} the body is replaced, the
// status first becomes 200 and is then set to 503. An empty string is still a body and replaces
// the usual one.
ScriptedReply ScenarioReply::applied_to(ScriptedReply usual) const {
  ScriptedReply reply = std::move(usual);
  if (raw) {
    reply.raw = raw;
  } else if (body) {
    // A body of the scenario's own is a complete answer: 200 unless it says otherwise, also
    // on paths the stand-in does not know.
    reply.status = 200;
    // The usual Content-Type described the body that has just been replaced, so it is removed
    // before the matching one is added.
    reply.body = *body;
    std::erase_if(reply.headers, [](const Header& h) { return h.name == "Content-Type"; });
    reply.headers.push_back({"Content-Type", body_is_json ? "application/json" : "text/plain"});
  }
  // This flag, the delay and gzip overwrite whatever the usual answer had, even with their
  // defaults. Status and chunked framing are touched only when the scenario sets them.
  reply.close_without_reply = close_without_reply;
  if (status) reply.status = *status;
  // Added after the existing headers. build_reply leaves out its own Content-Length,
  // Transfer-Encoding, Content-Encoding or Connection when it finds that name here, so a scenario
  // can put its own value there.
  for (const auto& header : headers) reply.headers.push_back(header);
  reply.delay = delay;
  reply.gzip = gzip;
  if (chunked) reply.framing = Framing::chunked;
  return reply;
}

// All or nothing: the first bad path or reply fails the whole text, and no partial scenario is
// returned. An empty object is valid and gives an empty map.
Result<Scenario> parse_scenario(std::string_view text) {
  auto document = json::parse_value(text);
  if (!document.ok()) return fail("not valid JSON: " + document.error());
  const json::Value& root = document.value().root();
  if (!root.is_object()) return fail("expected a JSON object mapping endpoint paths to replies");
  Scenario scenario;
  for (const json::Member& member : root.as_object()) {
    const std::string path(member.name);
    const json::Value& entry = member.value;
    if (path.empty() || path.front() != '/') {
      return fail("'" + path + "': an endpoint path must start with '/'");
    }
    auto reply = parse_reply(entry);
    if (!reply.ok()) return fail(path + ": " + reply.error());
    scenario.emplace(path, std::move(reply).value());
  }
  return scenario;
}

// Each layer puts its own context in front of the error, giving for instance "scenario file
// demo.json: /mcp/x: 'body' must be a string".
Result<Scenario> load_scenario(const std::string& path) {
  auto content = platform::read_regular_file(path, scenario_file_limit);
  if (!content.ok()) {
    return fail("cannot read scenario file " + path + ": " + content.error());
  }
  auto scenario = parse_scenario(content.value());
  if (!scenario.ok()) return fail("scenario file " + path + ": " + scenario.error());
  return scenario;
}

}  // namespace tessor::sim
