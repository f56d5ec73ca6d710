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
  auto entry = calls_.try_emplace(call).first;
  try {
    if (!lane) {
      startable_.insert(call);
      return;
    }
    entry->second.lane.emplace(*lane);
    auto named = lanes_.find(*lane);
    if (named == lanes_.end()) named = lanes_.try_emplace(std::string(*lane)).first;
    try {
      named->second.waiting.push_back(call);
      try {
        if (named->second.waiting.size() == 1 && !named->second.busy) startable_.insert(call);
      } catch (...) {
        named->second.waiting.pop_back();
        throw;
      }
    } catch (...) {
      if (named->second.waiting.empty() && !named->second.busy) lanes_.erase(named);
      throw;
    }
  } catch (...) {
    calls_.erase(entry);
    throw;
  }
}

void Lanes::hand_on(Startable::node_type place, Call next) noexcept {
  place.value() = next;
  startable_.insert(std::move(place));
}

bool Lanes::remove_waiting(Call call) noexcept {
  auto entry = calls_.find(call);
  if (entry == calls_.end() || entry->second.running) return false;
  Startable::node_type place = startable_.extract(call);
  if (entry->second.lane) {
    auto named = lanes_.find(*entry->second.lane);
    std::deque<Call>& calls = named->second.waiting;
    calls.erase(std::find(calls.begin(), calls.end(), call));
    // It was the first of a free lane: the next one takes its place.
    if (!place.empty() && !calls.empty()) {
      hand_on(std::move(place), calls.front());
    } else if (calls.empty() && !named->second.busy) {
      lanes_.erase(named);
    }
  }
  calls_.erase(entry);
  return true;
}

std::optional<Lanes::Call> Lanes::start_next() noexcept {
  if (in_flight_ >= bound_ || startable_.empty()) return std::nullopt;
  Startable::node_type place = startable_.extract(startable_.begin());
  const Call call = place.value();
  Entry& entry = calls_.find(call)->second;
  if (entry.lane) {
    Lane& named = lanes_.find(*entry.lane)->second;
    named.waiting.pop_front();
    named.busy = true;
    entry.place = std::move(place);
  }
  entry.running = true;
  ++in_flight_;
  return call;
}

void Lanes::finish(Call call) noexcept {
  auto entry = calls_.find(call);
  if (entry == calls_.end() || !entry->second.running) return;
  if (entry->second.lane) {
    auto named = lanes_.find(*entry->second.lane);
    named->second.busy = false;
    if (!named->second.waiting.empty()) {
      hand_on(std::move(entry->second.place), named->second.waiting.front());
    } else {
      lanes_.erase(named);
    }
  }
  calls_.erase(entry);
  --in_flight_;
}

}  // namespace tessor::mcp
