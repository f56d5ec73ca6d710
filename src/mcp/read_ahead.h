// The lines of standard input read while a tool call waits for the application. A host pings
// to see that the bridge is alive and cancels a call it has given up on; both must be seen while
// the call runs, not after it. Each line read meanwhile is sorted at once:
//   - a ping is answered at once;
//   - a cancellation of the call in flight gives that exchange up (nothing is answered for it);
//   - a cancellation of a call still waiting removes that call: it is never carried out;
//   - any other line waits its turn. Answers to all but pings keep the order of the requests.
// One call is in flight at a time, and the lines waiting are one queue with a bound: past it,
// input is left in the pipe until the call is over.
// A host that wants a long call kept alive sends a progress token with it, and restarts its own
// timer at each progress notification for that token. Each tools/call with a token, in flight
// or waiting its turn, gets one every `interval` from the moment it was read until its answer is
// written; the wait of the exchange in flight sends them, as they fall due.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/rpc.h"
#include "mcp/line_reader.h"
#include "platform/watch.h"

namespace tessor::mcp {

// How often a call whose host asked for progress is said to be still running. Hosts give a
// request from about 10 s (an inspector) to 60 s (the usual client's default) before they give
// up on it; every 5 s keeps the shortest of those alive with room to spare.
inline constexpr std::chrono::milliseconds progress_interval{5000};

// The progress token of a tools/call's `params`: `_meta.progressToken` when it is a string or a
// number, else nullptr (no progress is sent for it).
const json::Value* progress_token(const json::Value& params);

// The token's text as the host sent it in `line`, the request it was read from: the bytes of
// the string or the number as they stood there, so the host finds its own token again (a number
// written anew could change its form: 1E2, -0).
std::string progress_token_text(const json::Value& token, std::string_view line);

// The notification line (without its line feed) that says a call is still running: `token` is
// the token's text, `progress` a number that grows with each notification, `seconds` the time
// the call has waited so far.
std::string progress_notification(std::string_view token, std::uint64_t progress,
                                  std::uint64_t seconds);
// The most a notification line for a token of `token_size` bytes can take, its line feed
// included. A call whose notification would not fit the host's line gets none.
std::size_t longest_progress_line(std::size_t token_size);

class ReadAhead {
 public:
  using AnswerAtOnce = std::function<void(const json::JsonRpcRequest& ping)>;
  // Writes one whole line that answers nothing (a progress notification), without its line feed.
  using SendLine = std::function<void(std::string line)>;
  using Clock = platform::WatchClock;

  ReadAhead(LineReader& reader, platform::SocketHandle input_waitable, std::size_t limit,
            AnswerAtOnce answer_at_once, SendLine send_line = {},
            std::chrono::milliseconds interval = progress_interval)
      : reader_(reader),
        input_waitable_(input_waitable),
        limit_(limit),
        answer_at_once_(std::move(answer_at_once)),
        send_line_(std::move(send_line)),
        // The schedule counts whole intervals: one of no time would count none.
        interval_(std::max(interval, std::chrono::milliseconds(1))) {}

  enum class Status {
    line,      // a valid UTF-8 line without its line ending
    too_long,  // a line that could not be held
    // a line read during a call that ran out of memory once its id was read; the view is the
    // id's compact text
    out_of_memory,
    end,  // the end of input, a read failure, or a line that is not UTF-8
  };

  // The next line to handle: the first that waits, else the next from the input. The view holds
  // until the next call.
  Status next(std::string_view& line);

  // Sorts the lines already read when the call with `id` and `params` (the last line next()
  // gave) begins (a host often writes a request and its ping together); false when one of them
  // cancels that call, which is then not made. From here until the next call begins, the call's
  // progress notifications are due (when it has a token).
  bool begin_call(const json::Value& id, const json::Value& params = json::Value());

  // What the exchange of the call with `id` watches: the input, sorted as it comes (when there
  // is a handle to wait on), and the progress notifications of the calls with a token.
  platform::Watch watch_for(const json::Value& id);

  // The sorting of what the input holds now, while the call with `in_flight_id` runs; called
  // when the input is readable.
  platform::WatchVerdict on_input_readable(const json::Value& in_flight_id);

  // When the next progress notification falls due (Clock::time_point::max(): none), and the
  // sending of those due by `now`, each at most once.
  Clock::time_point next_due() const { return next_due_; }
  void send_due_notifications(Clock::time_point now);

 private:
  // A call whose host asked for progress.
  struct Progress {
    std::string token;  // the token's text as sent
    Clock::time_point read_at;
    Clock::time_point next_due;
    std::uint64_t sent = 0;  // the last progress sent; 0 before the first
  };
  struct Waiting {
    std::string line;
    std::string id_text;    // the id's compact text; empty when there is none to cancel by
    bool too_long = false;  // or out of memory: then without the line, with its id if known
    std::optional<Progress> progress = {};
  };
  enum class Sorted { kept, cancels_in_flight };

  // `line` is the request that `params` was read from.
  std::optional<Progress> progress_for(const json::Value& params, std::string_view line,
                                       Clock::time_point read_at) const;
  void send_if_due(Progress& progress, Clock::time_point now);
  platform::WatchVerdict sort_buffered(const json::Value& in_flight_id);
  Sorted sort(std::string_view line, const json::Value& in_flight_id);
  // Whether nothing more may be read ahead: the bound is reached, or the input has ended.
  bool full() const;
  void wait(Waiting entry);
  void cancel_waiting(std::string_view id_text);
  static std::size_t cost(const Waiting& entry);

  LineReader& reader_;
  platform::SocketHandle input_waitable_;
  std::size_t limit_;
  AnswerAtOnce answer_at_once_;
  SendLine send_line_;
  std::chrono::milliseconds interval_;
  std::deque<Waiting> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::string current_;       // the line being handled, once taken from the queue
  bool input_ended_ = false;  // a line that is not UTF-8 ended the input
  // The last line next() gave: when it was read, and its progress when it waited with one.
  Clock::time_point current_read_at_;
  std::optional<Progress> current_progress_;
  // The last line next() gave, until its call begins (or the next line is taken): the progress
  // token is passed on as it stands there.
  std::string_view current_line_;
  std::optional<Progress> in_flight_progress_;
  // No notification falls due before this (it may come earlier than the first that does).
  Clock::time_point next_due_ = Clock::time_point::max();
};

// Takes the line ending ("\n", or "\r\n") off a line; false when the line is not UTF-8, which
// ends the input.
bool take_line(std::string_view raw, std::string_view& line);

}  // namespace tessor::mcp
