// Scenario files for the stand-in application: a JSON object mapping endpoint paths to scripted
// replies, for demos and tests that need an answer the stand-in would not give by itself.
//
//   {"/mcp/tool/ping": {"envelope": {"ok": true, "data": "64 bytes from 10.0.0.1"}},
//    "/mcp/git/status": {"status": 500, "body": "boom", "delay_ms": 200},
//    "/mcp/tool/subnet": {"gzip": true, "chunked": true}}
//
// Members of a reply: at most one of "envelope" (any JSON value, sent as compact JSON),
// "body" (text), "raw" (the exact reply bytes) and "close_without_reply" (true); and any of
// "status", "headers" (object of texts), "delay_ms", "gzip", "chunked". A reply with a body of
// its own has status 200 unless "status" says otherwise; without one the stand-in's usual
// answer is sent with the given status, headers, delay and encoding.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "scripted_server.h"

namespace tessor::sim {

struct ScenarioReply {
  std::optional<std::string> body;  // replaces the usual answer's body
  bool body_is_json = false;        // from "envelope": sent as application/json
  std::optional<std::string> raw;
  bool close_without_reply = false;
  std::optional<int> status;
  std::vector<Header> headers;
  std::chrono::milliseconds delay{0};
  bool gzip = false;
  bool chunked = false;

  // The reply to send, given what the stand-in would have answered.
  ScriptedReply applied_to(ScriptedReply usual) const;
};

using Scenario = std::map<std::string, ScenarioReply, std::less<>>;

Result<Scenario> parse_scenario(std::string_view text);
// Failure texts name the file.
Result<Scenario> load_scenario(const std::string& path);

}  // namespace tessor::sim
