#include "mcp/read_ahead.h"

#include <new>
#include <utility>

#include "base/utf8.h"
#include "json/writer.h"

namespace tessor::mcp {
namespace {

// Each read while a call runs takes at most this much: a stream that holds much more (a file)
// is not read whole into memory ahead of its turn.
constexpr std::size_t read_ahead_chunk = 64 * 1024;

}  // namespace

bool take_line(std::string_view raw, std::string_view& line) {
  if (!is_valid_utf8(raw)) return false;
  if (!raw.empty() && raw.back() == '\n') {
    raw.remove_suffix(1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  }
  line = raw;
  return true;
}

ReadAhead::Status ReadAhead::next(std::string_view& line) {
  if (!waiting_.empty()) {
    Waiting entry = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_bytes_ -= cost(entry);
    if (entry.too_long && !entry.id_text.empty()) {
      current_ = std::move(entry.id_text);
      line = current_;
      return Status::out_of_memory;
    }
    if (entry.too_long) return Status::too_long;
    current_ = std::move(entry.line);
    line = current_;
    return Status::line;
  }
  if (input_ended_) return Status::end;
  std::string_view raw;
  switch (reader_.next(raw)) {
    case LineReader::Status::line:
      break;
    case LineReader::Status::too_long:
      return Status::too_long;
    default:
      return Status::end;
  }
  if (!take_line(raw, line)) {
    input_ended_ = true;
    return Status::end;
  }
  return Status::line;
}

backend::http::Watch ReadAhead::watch_for(const json::Value& id) {
  backend::http::Watch watch;
  if (input_waitable_ == platform::no_socket) return watch;
  watch.handle = input_waitable_;
  watch.on_readable = [this, &id] { return on_input_readable(id); };
  return watch;
}

bool ReadAhead::full() const {
  return input_ended_ || waiting_bytes_ + reader_.pending_bytes() >= limit_;
}

bool ReadAhead::begin_call(const json::Value& id) {
  return sort_buffered(id) != backend::http::WatchVerdict::give_up;
}

backend::http::WatchVerdict ReadAhead::on_input_readable(const json::Value& in_flight_id) {
  if (full()) return backend::http::WatchVerdict::stop_watching;
  reader_.read_more(read_ahead_chunk);
  return sort_buffered(in_flight_id);
}

backend::http::WatchVerdict ReadAhead::sort_buffered(const json::Value& in_flight_id) {
  using backend::http::WatchVerdict;
  if (input_ended_) return WatchVerdict::stop_watching;
  std::string_view raw;
  while (true) {
    LineReader::Status status = reader_.buffered(raw);
    if (status == LineReader::Status::none) break;
    // The end or a failure is met again by next(), after the lines that wait.
    if (status == LineReader::Status::end || status == LineReader::Status::failed) {
      return WatchVerdict::stop_watching;
    }
    if (status == LineReader::Status::too_long) {
      wait(Waiting{{}, {}, true});
      continue;
    }
    std::string_view line;
    if (!take_line(raw, line)) {
      // No line after it is looked at, not even a ping.
      input_ended_ = true;
      return WatchVerdict::stop_watching;
    }
    if (sort(line, in_flight_id) == Sorted::cancels_in_flight) return WatchVerdict::give_up;
  }
  return full() ? WatchVerdict::stop_watching : WatchVerdict::keep_watching;
}

ReadAhead::Sorted ReadAhead::sort(std::string_view line, const json::Value& in_flight_id) {
  if (trim_unicode_white_space(line).empty()) return Sorted::kept;
  // Held outside the try: an id read before memory ran out is still in it.
  json::JsonRpcRequest request;
  try {
    std::string error;
    // A line that does not decode is answered in its turn, as it would have been.
    if (!json::parse_request_into(line, request, error)) {
      wait(Waiting{std::string(line), {}, false});
      return Sorted::kept;
    }
    if (request.method == "ping") {
      answer_at_once_(request);
      return Sorted::kept;
    }
    if (request.method == "notifications/cancelled") {
      // It is answered by nothing, so it need not wait. A cancellation names a request by its
      // id as the same JSON value: 1 and "1" are different requests. A null id names none.
      const json::Value* named = json::get_member(request.params, "requestId");
      if (named == nullptr || named->is_null()) return Sorted::kept;
      std::string named_text = json::to_compact_text(*named);
      if (!in_flight_id.is_null() && named_text == json::to_compact_text(in_flight_id)) {
        return Sorted::cancels_in_flight;
      }
      cancel_waiting(named_text);
      return Sorted::kept;
    }
    wait(Waiting{std::string(line),
                 request.id.is_null() ? std::string() : json::to_compact_text(request.id), false});
  } catch (const std::bad_alloc&) {
    // The line cannot be held now; it is answered in its turn as one that ran out of memory,
    // with its id when that was read, as it would be between calls.
    std::string id_text;
    try {
      if (!request.id.is_null()) id_text = json::to_compact_text(request.id);
    } catch (const std::bad_alloc&) {
      id_text.clear();
    }
    request = json::JsonRpcRequest();
    wait(Waiting{{}, std::move(id_text), true});
  }
  return Sorted::kept;
}

void ReadAhead::wait(Waiting entry) {
  waiting_bytes_ += cost(entry);
  waiting_.push_back(std::move(entry));
}

void ReadAhead::cancel_waiting(std::string_view id_text) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (!it->id_text.empty() && it->id_text == id_text) {
      waiting_bytes_ -= cost(*it);
      waiting_.erase(it);
      return;
    }
  }
}

std::size_t ReadAhead::cost(const Waiting& entry) {
  return sizeof(Waiting) + entry.line.size() + entry.id_text.size();
}

}  // namespace tessor::mcp
