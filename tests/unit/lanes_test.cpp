// The lane table: which waiting call may start, given what runs. Each row is a script of steps
// and the calls that start after each.
#include "mcp/lanes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"

namespace tessor::mcp {
namespace {

// Tests how waiting calls are kept apart by session: first which lane call_lane reads from a
// call's params, then short scripts of changes to a Lanes table, and last a long pseudo-random run
// of adds and finishes. Both table tests call start_next after a change until it returns nothing,
// so the calls that may start have started before the next change. A started call holds its lane,
// if it has one, and a place under the bound until finish is called for it.
TEST(Lanes, TheLaneOfACall) {
  const struct {
    const char* params;
    std::optional<std::string> lane;
  } rows[] = {
      {R"({"name":"terminal_read","arguments":{"session_id":"s1","lines":5}})", "s1"},
      {R"({"arguments":{"session_id":"caf\u00e9"}})", "caf\xC3\xA9"},
      {R"({"arguments":{"session_id":""}})", ""},
      {R"({"name":"subnet_calc","arguments":{"cidr":"10.0.0.0/8"}})", std::nullopt},
      {R"({"arguments":{"session_id":7}})", std::nullopt},
      {R"({"arguments":{"session_id":null}})", std::nullopt},
      {R"({"arguments":{"session_id":["s1"]}})", std::nullopt},
      {R"({"arguments":"session_id"})", std::nullopt},
      {R"({"session_id":"s1"})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& row : rows) {
    auto params = json::parse_value(row.params);
    ASSERT_TRUE(params.ok()) << row.params;
    std::optional<std::string_view> lane = call_lane(params.value().root());
    EXPECT_EQ(lane ? std::optional<std::string>(*lane) : std::nullopt, row.lane) << row.params;
  }
}

// A step: add a call (with its lane, or none), take a waiting one back, or finish one that
// runs; after each, every call that may start is started and listed.
struct Step {
  enum Kind { add, remove, finish } kind;
  Lanes::Call call;
  // Read for add alone; remove and finish go by the call number.
  std::optional<std::string> lane = std::nullopt;
  // Compared as a sequence, so the order of starting counts; empty means that nothing may start
  // after this step.
  std::vector<Lanes::Call> started = {};
};

TEST(Lanes, StartsTheEarliestCallOfAFreeLaneUpToTheBound) {
  using S = Step;
  // In the row on the earliest startable call, 1 (lane a) and 2 (lane b) fill the bound of 2.
  // Finishing 2 starts 4, since 3 waits for busy lane a; finishing 1 then frees a for 3.
  const struct {
    const char* name;
    // No script with 8 has that many calls, so there only busy lanes hold calls back; with 1 or 2
    // the bound does too.
    std::size_t bound;
    std::vector<Step> steps;
  } rows[] = {
      {"calls of different sessions start together",
       8,
       {{S::add, 1, "a", {1}}, {S::add, 2, "b", {2}}, {S::add, 3, "c", {3}}}},
      {"calls of one session start one after another, in order",
       8,
       {{S::add, 1, "a", {1}},
        {S::add, 2, "a", {}},
        {S::add, 3, "a", {}},
        {S::finish, 1, {}, {2}},
        {S::finish, 2, {}, {3}},
        {S::finish, 3, {}, {}}}},
      {"calls without a session are lanes of their own",
       8,
       {{S::add, 1, {}, {1}}, {S::add, 2, {}, {2}}}},
      {"the bound holds the rest in reading order",
       2,
       {{S::add, 1, {}, {1}},
        {S::add, 2, "a", {2}},
        {S::add, 3, "b", {}},
        {S::add, 4, {}, {}},
        {S::finish, 2, {}, {3}},
        {S::finish, 1, {}, {4}}}},
      {"a free lane passes a busy one",
       8,
       {{S::add, 1, "a", {1}}, {S::add, 2, "a", {}}, {S::add, 3, "b", {3}}, {S::add, 4, {}, {4}}}},
      {"at the bound, the earliest startable call goes first, not the earliest waiting",
       2,
       {{S::add, 1, "a", {1}},
        {S::add, 2, "b", {2}},
        {S::add, 3, "a", {}},
        {S::add, 4, "c", {}},
        {S::finish, 2, {}, {4}},
        {S::finish, 1, {}, {3}}}},
      {"a waiting call taken back never starts, and the next of its lane moves up",
       8,
       {{S::add, 1, "a", {1}},
        {S::add, 2, "a", {}},
        {S::add, 3, "a", {}},
        {S::remove, 2, {}, {}},
        {S::finish, 1, {}, {3}}}},
      {"the first of a free lane taken back lets the next start",
       1,
       {{S::add, 1, {}, {1}},
        {S::add, 2, "a", {}},
        {S::add, 3, "a", {}},
        {S::remove, 2, {}, {}},
        {S::finish, 1, {}, {3}}}},
      {"taking back a call that runs, or one never added, changes nothing",
       8,
       {{S::add, 1, "a", {1}},
        {S::remove, 1, {}, {}},
        {S::remove, 9, {}, {}},
        {S::add, 2, "a", {}},
        {S::finish, 1, {}, {2}}}},
      {"a lane that empties is free again for a later call",
       8,
       {{S::add, 1, "a", {1}}, {S::finish, 1, {}, {}}, {S::add, 2, "a", {2}}}},
  };
  for (const auto& row : rows) {
    // A new table for each row, so scripts can use the same call numbers again.
    Lanes lanes(row.bound);
    int index = 0;
    for (const Step& step : row.steps) {
      ++index;
      switch (step.kind) {
        case Step::add:
          lanes.add(step.call,
                    step.lane ? std::optional<std::string_view>(*step.lane) : std::nullopt);
          break;
        case Step::remove:
          lanes.remove_waiting(step.call);
          break;
        case Step::finish:
          lanes.finish(step.call);
          break;
      }
      std::vector<Lanes::Call> started;
      while (std::optional<Lanes::Call> call = lanes.start_next()) started.push_back(*call);
      EXPECT_EQ(started, step.started) << row.name << ", step " << index;
      EXPECT_LE(lanes.in_flight(), row.bound) << row.name << ", step " << index;
    }
  }
}

// Every call added is started exactly once and in its lane's order, however the steps fall.
TEST(Lanes, EveryCallStartsOnceAndInItsLanesOrder) {
  Lanes lanes(3);
  std::vector<Lanes::Call> running;
  std::vector<std::vector<Lanes::Call>> started_by_lane(4);
  // Indexed by call number: numbers count up from 0, and each call's lane is pushed just before
  // the call is added.
  std::vector<int> lane_of;
  unsigned seed = 12345;
  // Unsigned overflow wraps, and the fixed seed repeats the same run each time. The shift drops
  // the low bits, the lowest of which merely alternates and would make the draw % 2 below
  // predictable.
  auto next_random = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
  Lanes::Call next = 0;
  std::size_t started_count = 0;
  for (int round = 0; round < 2000; ++round) {
    // After 500 calls no more are added, and the remaining rounds only finish running ones.
    if (next < 500 && next_random() % 2 == 0) {
      const int lane = static_cast<int>(next_random() % 4);  // 3: a lane of its own
      lane_of.push_back(lane);
      // Lives only to the end of this block, while its call may wait for many rounds, so the view
      // is good only during add.
      const std::string name(1, static_cast<char>('a' + lane));
      lanes.add(next++, lane == 3 ? std::nullopt : std::optional<std::string_view>(name));
    } else if (!running.empty()) {
      const std::size_t at = next_random() % running.size();
      lanes.finish(running[at]);
      running.erase(running.begin() + static_cast<long>(at));
    }
    while (std::optional<Lanes::Call> call = lanes.start_next()) {
      const int lane = lane_of[*call];
      if (lane != 3) {
        // Runs before the call joins running, or it would be compared with itself.
        for (Lanes::Call other : running) {
          ASSERT_NE(lane_of[other], lane) << "two calls of one lane at once";
        }
      }
      started_by_lane[static_cast<std::size_t>(lane)].push_back(*call);
      running.push_back(*call);
      ++started_count;
      ASSERT_LE(running.size(), 3u);
    }
  }
  // Finishes what the rounds left over. Each finish may let a waiting call start, so start_next is
  // drained again before the next one.
  while (!running.empty()) {
    lanes.finish(running.back());
    running.pop_back();
    while (std::optional<Lanes::Call> call = lanes.start_next()) {
      started_by_lane[static_cast<std::size_t>(lane_of[*call])].push_back(*call);
      running.push_back(*call);
      ++started_count;
    }
  }
  EXPECT_EQ(started_count, next);
  for (int lane = 0; lane < 3; ++lane) {
    const auto& calls = started_by_lane[static_cast<std::size_t>(lane)];
    // Numbers rise in the order of adding, so sorted means started in that order. Equal neighbours
    // would pass here; the count above covers a call started twice.
    EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end())) << "lane " << lane;
  }
  EXPECT_EQ(lanes.waiting(), 0u);
  EXPECT_EQ(lanes.in_flight(), 0u);
}

}  // namespace
}  // namespace tessor::mcp
