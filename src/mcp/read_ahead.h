// The lines of standard input read while a tool call waits for the application. A host pings
// to see that the bridge is alive and cancels a call it has given up on; both must be seen while
// the call runs, not after it. Each line read meanwhile is sorted at once:
//   - a ping is answered at once;
//   - a cancellation of the call in flight gives that exchange up (nothing is answered for it);
//   - a cancellation of a call still waiting removes that call: it is never carried out;
//   - any other line waits its turn. Answers to all but pings keep the order of the requests.
// One call is in flight at a time, and the lines waiting are one queue with a bound: past it,
// input is left in the pipe until the call is over.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "backend/http/watch.h"
#include "json/rpc.h"
#include "mcp/line_reader.h"

namespace tessor::mcp {

class ReadAhead {
 public:
  using AnswerAtOnce = std::function<void(const json::JsonRpcRequest& ping)>;

  ReadAhead(LineReader& reader, platform::SocketHandle input_waitable, std::size_t limit,
            AnswerAtOnce answer_at_once)
      : reader_(reader),
        input_waitable_(input_waitable),
        limit_(limit),
        answer_at_once_(std::move(answer_at_once)) {}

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

  // Sorts the lines already read when the call with `id` begins (a host often writes a request
  // and its ping together); false when one of them cancels that call, which is then not made.
  bool begin_call(const json::Value& id);

  // What the exchange of the call with `id` watches: the input, sorted as it comes. Without a
  // handle to wait on, nothing is watched.
  backend::http::Watch watch_for(const json::Value& id);

  // The sorting of what the input holds now, while the call with `in_flight_id` runs; called
  // when the input is readable.
  backend::http::WatchVerdict on_input_readable(const json::Value& in_flight_id);

 private:
  struct Waiting {
    std::string line;
    std::string id_text;    // the id's compact text; empty when there is none to cancel by
    bool too_long = false;  // or out of memory: then without the line, with its id if known
  };
  enum class Sorted { kept, cancels_in_flight };

  backend::http::WatchVerdict sort_buffered(const json::Value& in_flight_id);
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
  std::deque<Waiting> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::string current_;       // the line being handled, once taken from the queue
  bool input_ended_ = false;  // a line that is not UTF-8 ended the input
};

// Takes the line ending ("\n", or "\r\n") off a line; false when the line is not UTF-8, which
// ends the input.
bool take_line(std::string_view raw, std::string_view& line);

}  // namespace tessor::mcp
