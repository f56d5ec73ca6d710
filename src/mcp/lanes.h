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
  // Running out of memory leaves the table as it was.
  void add(Call call, std::optional<std::string_view> lane);
  // A waiting call taken back (cancelled before it started); false when it was not waiting.
  bool remove_waiting(Call call) noexcept;
  // The call to start now, which from here counts as in flight: the earliest waiting call whose
  // lane has none in flight, while fewer than the bound are. Nothing when none may start.
  std::optional<Call> start_next() noexcept;
  // A call in flight has ended (answered, failed or cancelled); its lane's next may start.
  void finish(Call call) noexcept;

  std::size_t in_flight() const { return in_flight_; }
  std::size_t waiting() const { return calls_.size() - in_flight_; }

 private:
  // Only add() allocates: a call's place among the startable ones is handed on, as the same
  // node, to the next call of its lane, so that starting, ending and taking back a call cannot
  // run out of memory half-way.
  using Startable = std::set<Call>;
  struct Entry {
    std::optional<std::string> lane;  // nothing: a lane of its own
    bool running = false;
    Startable::node_type place;  // while it runs: its place, for its lane's next call
  };
  struct Lane {
    std::deque<Call> waiting;  // in order
    bool busy = false;         // a call of the lane is in flight
  };
  void hand_on(Startable::node_type place, Call next) noexcept;

  std::size_t bound_;
  std::size_t in_flight_ = 0;
  std::map<Call, Entry> calls_;                     // waiting and in flight
  std::map<std::string, Lane, std::less<>> lanes_;  // the named lanes with a call in them
  // The waiting calls that may start as soon as there is room: the first of each free lane,
  // and every call of a lane of its own.
  Startable startable_;
};

}  // namespace tessor::mcp
