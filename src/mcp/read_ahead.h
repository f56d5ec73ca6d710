// The input, read as it comes and sorted line by line, and the tool calls read and not yet
// answered. A host pings to see that the bridge is alive, cancels a call it has given up on,
// and sends the calls of several conversations at once; all of it must be seen while calls
// wait for the application, not after them. Each line is sorted as soon as it is read:
//   - a tools/call waits for its turn in its lane (see lanes.h), and then runs;
//   - a cancellation takes a waiting call back (it is never carried out) or gives up the
//     exchange of a running one (nothing is answered for it);
//   - every other request, and a line that cannot be read as one, is answered at once.
// The calls waiting are held to a bound in bytes: past it, input is left in the pipe until
// calls have started.
// A host that wants a long call kept alive sends a progress token with it, and restarts its own
// timer at each progress notification for that token. Each tools/call with a token, running or
// waiting its turn, gets one every `interval` from the moment it was read until its answer is
// written.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/rpc.h"
#include "mcp/lanes.h"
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

// A tools/call read from the input, as its line was read (the request holds its own copies).
struct ReadCall {
  Lanes::Call number = 0;
  json::JsonRpcRequest request;
};

class ReadAhead {
 public:
  // A decoded request that is answered at once: every method but tools/call and the
  // cancellation.
  using AnswerAtOnce = std::function<void(const json::JsonRpcRequest& request)>;
  // An answer made here: a line that cannot be read as a request, or that ran out of memory.
  using Respond = std::function<void(json::ResponseRecord response)>;
  // Gives up the exchange of a running call that was cancelled.
  using GiveUp = std::function<void(Lanes::Call call)>;
  // Writes one whole line that answers nothing (a progress notification), without its line feed.
  using SendLine = std::function<void(std::string line)>;
  using Clock = platform::WatchClock;

  struct Handlers {
    AnswerAtOnce answer_at_once;
    Respond respond;
    GiveUp give_up;
    SendLine send_line = {};  // none: no progress is sent
  };

  // What the time is now: the system's steady clock, or a test's.
  using Now = Clock::time_point (*)();

  ReadAhead(LineReader& reader, std::size_t limit, Handlers handlers,
            std::chrono::milliseconds interval = progress_interval,
            std::size_t calls_in_flight = max_calls_in_flight, Now now = &Clock::now)
      : reader_(reader),
        limit_(limit),
        handlers_(std::move(handlers)),
        // The schedule counts whole intervals: one of no time would count none.
        interval_(std::max(interval, std::chrono::milliseconds(1))),
        lanes_(calls_in_flight),
        now_(now) {}

  // Sorts the lines the reader holds already, until the bound is reached.
  void sort_buffered();
  // One read of the input, which is readable, and the sorting of what it brought.
  void read_input();
  // Reads and sorts until something can be done: a call may start, or the input has ended.
  // Only for when nothing runs, since the read waits.
  void read_until_a_call_or_the_end();

  // Whether more input may be read now: it has not ended, and the calls waiting are under the
  // bound.
  bool wants_input() const;
  // Whether the input has ended (its end, a read failure, or a line that is not UTF-8).
  bool input_ended() const { return input_ended_; }
  // Whether no call waits and none runs.
  bool idle() const { return lanes_.waiting() == 0 && lanes_.in_flight() == 0; }

  // The next call to run, which from now counts as running (see lanes.h); nullptr when none may.
  std::unique_ptr<ReadCall> start_next();
  // A running call has ended: its answer is written, or it was given up.
  void finished(Lanes::Call call);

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
  // A call from when it is read until it has ended.
  struct Tracked {
    std::unique_ptr<ReadCall> read;  // until it starts
    std::string id_text;             // the id's compact text; empty when there is none to cancel by
    std::optional<Progress> progress;
    std::size_t cost = 0;  // what it counts against the bound while it waits
  };

  // `line` is the request that `params` was read from.
  std::optional<Progress> progress_for(const json::Value& params, std::string_view line,
                                       Clock::time_point read_at) const;
  void send_if_due(Progress& progress, Clock::time_point now);
  void sort(std::string_view line);
  void sort_call(std::string_view line, json::JsonRpcRequest request, Clock::time_point read_at);
  void cancel(std::string_view id_text);
  void forget(std::map<Lanes::Call, Tracked>::iterator call);
  void answer_out_of_memory(const json::Value& id);

  LineReader& reader_;
  std::size_t limit_;
  Handlers handlers_;
  std::chrono::milliseconds interval_;
  Lanes lanes_;
  Now now_;
  std::map<Lanes::Call, Tracked> calls_;  // waiting and running, in reading order
  std::multimap<std::string, Lanes::Call, std::less<>> ids_;  // the calls that have an id
  Lanes::Call next_number_ = 0;
  std::size_t waiting_bytes_ = 0;
  bool input_ended_ = false;
  // No notification falls due before this (it may come earlier than the first that does).
  Clock::time_point next_due_ = Clock::time_point::max();
};

// Takes the line ending ("\n", or "\r\n") off a line; false when the line is not UTF-8, which
// ends the input.
bool take_line(std::string_view raw, std::string_view& line);

}  // namespace tessor::mcp
