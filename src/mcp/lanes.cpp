// The lane table: every step is a lookup in sorted maps, so thousands of waiting calls cost no
// more per call than a few.
#include "mcp/lanes.h"

#include <algorithm>

namespace tessor::mcp {

std::optional<std::string_view> call_lane(const json::Value& params) {
  const json::Value* arguments = json::get_member(params, "arguments");
  if (arguments == nullptr) return std::nullopt;
  const json::Value* session = json::get_member(*arguments, "session_id");
  if (session == nullptr || !session->is_string()) return std::nullopt;
  return session->as_string();
}

void Lanes::add(Call call, std::optional<std::string_view> lane) {
  if (!lane) {
    waiting_.emplace(call, std::nullopt);
    startable_.insert(call);
    return;
  }
  waiting_.emplace(call, std::string(*lane));
  auto queue = lane_queues_.find(*lane);
  if (queue == lane_queues_.end())
    queue = lane_queues_.emplace(std::string(*lane), std::deque<Call>()).first;
  queue->second.push_back(call);
  if (queue->second.size() == 1 && !busy_.contains(*lane)) startable_.insert(call);
}

bool Lanes::remove_waiting(Call call) {
  auto found = waiting_.find(call);
  if (found == waiting_.end()) return false;
  std::optional<std::string> lane = std::move(found->second);
  waiting_.erase(found);
  startable_.erase(call);
  if (!lane) return true;
  auto queue = lane_queues_.find(*lane);
  std::deque<Call>& calls = queue->second;
  const bool was_first = calls.front() == call;
  calls.erase(std::find(calls.begin(), calls.end(), call));
  if (calls.empty()) {
    lane_queues_.erase(queue);
  } else if (was_first && !busy_.contains(*lane)) {
    startable_.insert(calls.front());
  }
  return true;
}

std::optional<Lanes::Call> Lanes::start_next() {
  if (in_flight_.size() >= bound_ || startable_.empty()) return std::nullopt;
  const Call call = *startable_.begin();
  startable_.erase(startable_.begin());
  auto found = waiting_.find(call);
  std::optional<std::string> lane = std::move(found->second);
  waiting_.erase(found);
  if (lane) {
    auto queue = lane_queues_.find(*lane);
    queue->second.pop_front();
    if (queue->second.empty()) lane_queues_.erase(queue);
    busy_.insert(*lane);
  }
  in_flight_.emplace(call, std::move(lane));
  return call;
}

void Lanes::finish(Call call) {
  auto found = in_flight_.find(call);
  if (found == in_flight_.end()) return;
  std::optional<std::string> lane = std::move(found->second);
  in_flight_.erase(found);
  if (!lane) return;
  busy_.erase(*lane);
  auto queue = lane_queues_.find(*lane);
  if (queue != lane_queues_.end()) startable_.insert(queue->second.front());
}

}  // namespace tessor::mcp
