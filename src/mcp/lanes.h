// Which tool calls may go to the application now. The calls of one terminal session must reach
// it in the order they were read (a type and the read after it), while the calls of different
// sessions, and calls that name no session, run side by side up to a bound. This is the
// decision alone, as plain data: the loop asks it what to start and tells it what has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tessor::mcp {

// The most tool calls at the application at once. Each holds a connection and, at worst, a
// reply of up to the host's line bound until its answer is written.
inline constexpr std::size_t max_calls_in_flight = 8;

// The session a tools/call belongs to: its `arguments.session_id` when that is a string, else
// nothing (the call is a lane of its own).
std::optional<std::string_view> call_lane(const json::Value& params);

class Lanes {
 public:
  using Call = std::uint64_t;  // numbered in reading order

  explicit Lanes(std::size_t bound = max_calls_in_flight) : bound_(bound) {}

  // A call read, waiting for its turn: `lane` is its session, or nothing for a lane of its own.
  void add(Call call, std::optional<std::string_view> lane);
  // A waiting call taken back (cancelled before it started); false when it was not waiting.
  bool remove_waiting(Call call);
  // The call to start now, which from here counts as in flight: the earliest waiting call whose
  // lane has none in flight, while fewer than the bound are. Nothing when none may start.
  std::optional<Call> start_next();
  // A call in flight has ended (answered, failed or cancelled); its lane's next may start.
  void finish(Call call);

  std::size_t in_flight() const { return in_flight_.size(); }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  // The lane's name; empty for a lane of its own, which no other call shares.
  std::size_t bound_;
  std::map<Call, std::optional<std::string>> waiting_;
  std::map<Call, std::optional<std::string>> in_flight_;
  // The waiting calls of each named lane, in order, and the lanes with a call in flight.
  std::map<std::string, std::deque<Call>, std::less<>> lane_queues_;
  std::set<std::string, std::less<>> busy_;
  // The waiting calls that may start as soon as there is room: the first of each free lane,
  // and every call of a lane of its own.
  std::set<Call> startable_;
};

}  // namespace tessor::mcp
