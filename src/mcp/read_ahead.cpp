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

std::optional<ReadAhead::Progress> ReadAhead::progress_for(const json::Value& params,
                                                           std::string_view line,
                                                           Clock::time_point read_at) const {
  if (!handlers_.send_line) return std::nullopt;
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
  handlers_.send_line(progress_notification(progress.token, progress.sent, seconds));
}

void ReadAhead::send_due_notifications(Clock::time_point now) {
  if (now < next_due_) return;
  Clock::time_point next = Clock::time_point::max();
  try {
    for (auto& [number, call] : calls_) {
      if (!call.progress) continue;
      send_if_due(*call.progress, now);
      next = std::min(next, call.progress->next_due);
    }
  } catch (const std::bad_alloc&) {
    // A notification that cannot be built is skipped; the calls go on, and the next one is due
    // an interval later.
    next = now + interval_;
  }
  next_due_ = next;
}

bool ReadAhead::wants_input() const {
  return !input_ended_ && waiting_bytes_ + reader_.pending_bytes() < limit_;
}

void ReadAhead::read_input() {
  if (input_ended_) return;
  reader_.read_more(read_ahead_chunk);
  sort_buffered();
}

void ReadAhead::read_until_a_call_or_the_end() {
  sort_buffered();
  while (!input_ended_ && lanes_.waiting() == 0) {
    reader_.read_more();
    sort_buffered();
  }
}

void ReadAhead::sort_buffered() {
  std::string_view raw;
  while (!input_ended_ && waiting_bytes_ < limit_) {
    const LineReader::Status status = reader_.buffered(raw);
    if (status == LineReader::Status::none) return;
    if (status == LineReader::Status::end || status == LineReader::Status::failed) {
      input_ended_ = true;
      return;
    }
    if (status == LineReader::Status::too_long) {
      // The line was never read, so its id is unknown.
      answer_out_of_memory(json::Value());
      continue;
    }
    std::string_view line;
    if (!take_line(raw, line)) {
      // No line after it is looked at, not even a ping.
      input_ended_ = true;
      return;
    }
    sort(line);
  }
}

void ReadAhead::answer_out_of_memory(const json::Value& id) {
  try {
    handlers_.respond(
        json::error_response(id, json::tool_failure_code, json::out_of_memory_message));
  } catch (const std::bad_alloc&) {
    // Not even the error fits; the answer is lost, and the input goes on.
  }
}

void ReadAhead::sort(std::string_view line) {
  if (trim_unicode_white_space(line).empty()) return;
  const Clock::time_point read_at = now_();
  // Held outside the try: an id read before memory ran out is still in it.
  json::JsonRpcRequest request;
  try {
    std::string error;
    if (!json::parse_request_into(line, request, error)) {
      handlers_.respond(
          // The reader's text may quote the line (a string where a request was expected).
          json::error_response_within(json::Value(), json::parse_error_code,
                                      "Parse error: " + error, tools::response_line_limit));
      return;
    }
    if (request.method == "tools/call") {
      sort_call(line, std::move(request), read_at);
      return;
    }
    if (request.method == "notifications/cancelled") {
      // A cancellation names a request by its id as the same JSON value: 1 and "1" are
      // different requests. A null id names none.
      const json::Value* named = json::get_member(request.params, "requestId");
      if (named != nullptr && !named->is_null()) cancel(json::to_compact_text(*named));
      return;
    }
    handlers_.answer_at_once(request);
  } catch (const std::bad_alloc&) {
    answer_out_of_memory(request.id);
  }
}

// The request holds copies of what it read, so it goes on without the line. Running out of memory
// on the way answers it at once, with its id.
void ReadAhead::sort_call(std::string_view line, json::JsonRpcRequest request,
                          Clock::time_point read_at) {
  std::unique_ptr<ReadCall> call;
  try {
    call = std::make_unique<ReadCall>();
    call->request = std::move(request);
    Tracked tracked;
    if (!call->request.id.is_null()) tracked.id_text = json::to_compact_text(call->request.id);
    tracked.progress = progress_for(call->request.params, line, read_at);
    // What the request holds is about as large as its line.
    tracked.cost = sizeof(Tracked) + sizeof(ReadCall) + line.size() + tracked.id_text.size() +
                   (tracked.progress ? tracked.progress->token.size() : 0);
    const Lanes::Call number = next_number_;
    call->number = number;
    const std::optional<std::string_view> lane = call_lane(call->request.params);
    auto entry = calls_.emplace(number, std::move(tracked)).first;
    try {
      if (!entry->second.id_text.empty()) ids_.emplace(entry->second.id_text, number);
      lanes_.add(number, lane);
    } catch (const std::bad_alloc&) {
      forget(entry);
      throw;
    }
    // The call is the entry's only once nothing more can fail, so that a failure above still
    // has its id to answer with.
    entry->second.read = std::move(call);
    ++next_number_;
    waiting_bytes_ += entry->second.cost;
    if (entry->second.progress) next_due_ = std::min(next_due_, entry->second.progress->next_due);
  } catch (const std::bad_alloc&) {
    answer_out_of_memory(call ? call->request.id : request.id);
  }
}

void ReadAhead::cancel(std::string_view id_text) {
  // Ids are the host's to keep apart; of two calls with the same id, the earlier is meant.
  auto named = ids_.find(id_text);
  if (named == ids_.end()) return;
  const Lanes::Call number = named->second;
  auto call = calls_.find(number);
  if (call->second.read) {
    // Not started: it is never carried out.
    lanes_.remove_waiting(number);
    waiting_bytes_ -= call->second.cost;
    forget(call);
  } else {
    handlers_.give_up(number);
  }
}

void ReadAhead::forget(std::map<Lanes::Call, Tracked>::iterator call) {
  if (!call->second.id_text.empty()) {
    auto [first, last] = ids_.equal_range(call->second.id_text);
    for (auto it = first; it != last; ++it) {
      if (it->second == call->first) {
        ids_.erase(it);
        break;
      }
    }
  }
  calls_.erase(call);
}

std::unique_ptr<ReadCall> ReadAhead::start_next() {
  const std::optional<Lanes::Call> number = lanes_.start_next();
  if (!number) return nullptr;
  Tracked& call = calls_.at(*number);
  waiting_bytes_ -= call.cost;
  return std::move(call.read);
}

void ReadAhead::finished(Lanes::Call call) {
  lanes_.finish(call);
  auto found = calls_.find(call);
  if (found != calls_.end()) forget(found);
}

}  // namespace tessor::mcp
