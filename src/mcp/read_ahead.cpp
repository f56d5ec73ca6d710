#include "mcp/read_ahead.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/utf8.h"
#include "json/member_text.h"
#include "json/writer.h"
#include "tools/tool_calls.h"

namespace tessor::mcp {
namespace {

// Each read while a call runs takes at most this much: a stream that holds much more (a file)
// is not read whole into memory ahead of its turn.
constexpr std::size_t read_ahead_chunk = 64 * 1024;

}  // namespace

const json::Value* progress_token(const json::Value& params) {
  const json::Value* meta = json::get_member(params, "_meta");
  if (meta == nullptr || !meta->is_object()) return nullptr;
  const json::Value* token = json::get_member(*meta, "progressToken");
  if (token == nullptr) return nullptr;
  switch (token->kind()) {
    case json::Value::Kind::string:
    case json::Value::Kind::unsigned_integer:
    case json::Value::Kind::signed_integer:
    case json::Value::Kind::floating:
      return token;
    default:
      return nullptr;
  }
}

namespace {

constexpr std::string_view notification_start =
    R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"Waiting for Tessor to finish the call: )";
constexpr std::string_view notification_after_seconds = R"( s so far.","progress":)";
constexpr std::string_view notification_before_token = R"(,"progressToken":)";
constexpr std::string_view notification_end = "}}";

}  // namespace

std::string progress_notification(std::string_view token, std::uint64_t progress,
                                  std::uint64_t seconds) {
  std::string line(notification_start);
  line += std::to_string(seconds);
  line += notification_after_seconds;
  line += std::to_string(progress);
  line += notification_before_token;
  line += token;
  line += notification_end;
  return line;
}

std::size_t longest_progress_line(std::size_t token_size) {
  // Two numbers of at most 20 digits, and the line feed.
  return notification_start.size() + notification_after_seconds.size() +
         notification_before_token.size() + notification_end.size() + 2 * 20 + token_size + 1;
}

std::string progress_token_text(const json::Value& token, std::string_view line) {
  // The line is the one the token was read from; where it does not lead to a token of the same
  // kind (it always does), the token is written anew.
  std::string_view as_sent = json::request_params_member_text(line, {"_meta", "progressToken"});
  if (!as_sent.empty() && (as_sent.front() == '"') == token.is_string()) {
    return std::string(as_sent);
  }
  return json::to_compact_text(token);
}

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
  current_progress_.reset();
  current_line_ = {};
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
    current_progress_ = std::move(entry.progress);
    line = current_;
    current_line_ = line;
    return Status::line;
  }
  if (input_ended_) return Status::end;
  std::string_view raw;
  const LineReader::Status status = reader_.next(raw);
  current_read_at_ = Clock::now();
  switch (status) {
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
  current_line_ = line;
  return Status::line;
}

platform::Watch ReadAhead::watch_for(const json::Value& id) {
  platform::Watch watch;
  if (input_waitable_ != platform::no_socket) {
    watch.handle = input_waitable_;
    watch.on_readable = [this, &id] { return on_input_readable(id); };
  }
  if (send_line_) {
    watch.next_due = [this] { return next_due(); };
    watch.on_due = [this](Clock::time_point now) { send_due_notifications(now); };
  }
  return watch;
}

std::optional<ReadAhead::Progress> ReadAhead::progress_for(const json::Value& params,
                                                           std::string_view line,
                                                           Clock::time_point read_at) const {
  if (!send_line_) return std::nullopt;
  const json::Value* token = progress_token(params);
  if (token == nullptr) return std::nullopt;
  std::string text = progress_token_text(*token, line);
  // A notification the host would close the connection for is never sent; the call goes on
  // without them.
  if (longest_progress_line(text.size()) > tools::response_line_limit) return std::nullopt;
  return Progress{std::move(text), read_at, read_at + interval_, 0};
}

void ReadAhead::send_if_due(Progress& progress, Clock::time_point now) {
  if (now < progress.next_due) return;
  const auto waited = now - progress.read_at;
  const auto seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(waited).count());
  // The whole seconds waited; with an interval under a second, one more than the last.
  progress.sent = std::max(progress.sent + 1, seconds);
  // One notification however late the wait came back; the next keeps the call's own rhythm.
  const auto intervals = waited / interval_;
  progress.next_due = progress.read_at + interval_ * (intervals + 1);
  send_line_(progress_notification(progress.token, progress.sent, seconds));
}

void ReadAhead::send_due_notifications(Clock::time_point now) {
  if (now < next_due_) return;
  Clock::time_point next = Clock::time_point::max();
  try {
    if (in_flight_progress_) {
      send_if_due(*in_flight_progress_, now);
      next = in_flight_progress_->next_due;
    }
    for (Waiting& entry : waiting_) {
      if (!entry.progress) continue;
      send_if_due(*entry.progress, now);
      next = std::min(next, entry.progress->next_due);
    }
  } catch (const std::bad_alloc&) {
    // A notification that cannot be built is skipped; the call goes on, and the next one is due
    // an interval later.
    next = now + interval_;
  }
  next_due_ = next;
}

bool ReadAhead::full() const {
  return input_ended_ || waiting_bytes_ + reader_.pending_bytes() >= limit_;
}

bool ReadAhead::begin_call(const json::Value& id, const json::Value& params) {
  // A call that waited its turn goes on with the progress it had; its host's timer has been
  // running since it was read.
  in_flight_progress_ = current_progress_ ? std::move(current_progress_)
                                          : progress_for(params, current_line_, current_read_at_);
  current_progress_.reset();
  current_line_ = {};
  if (in_flight_progress_) next_due_ = std::min(next_due_, in_flight_progress_->next_due);
  if (sort_buffered(id) != platform::WatchVerdict::give_up) return true;
  in_flight_progress_.reset();
  return false;
}

platform::WatchVerdict ReadAhead::on_input_readable(const json::Value& in_flight_id) {
  if (full()) return platform::WatchVerdict::stop_watching;
  reader_.read_more(read_ahead_chunk);
  return sort_buffered(in_flight_id);
}

platform::WatchVerdict ReadAhead::sort_buffered(const json::Value& in_flight_id) {
  using platform::WatchVerdict;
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
    std::optional<Progress> progress;
    if (request.method == "tools/call") progress = progress_for(request.params, line, Clock::now());
    wait(Waiting{std::string(line),
                 request.id.is_null() ? std::string() : json::to_compact_text(request.id), false,
                 std::move(progress)});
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
  if (entry.progress) next_due_ = std::min(next_due_, entry.progress->next_due);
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
  return sizeof(Waiting) + entry.line.size() + entry.id_text.size() +
         (entry.progress ? entry.progress->token.size() : 0);
}

}  // namespace tessor::mcp
