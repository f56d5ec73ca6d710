// The line loop: takes each line in order, answers it, and writes every response as soon as it
// is ready. Running out of memory in one request answers that request and goes on.
#include "mcp/message_loop.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/spare_buffers.h"
#include "base/utf8.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/dispatch.h"
#include "mcp/line_reader.h"
#include "mcp/read_ahead.h"
#include "platform/fiber.h"
#include "platform/os_error.h"
#include "tools/tool_calls.h"

namespace tessor::mcp {

namespace {

// The answer to one line, read into `request`, which the caller holds so that an id read before
// memory ran out can still be answered.
std::optional<json::ResponseRecord> answer_to(std::string_view line, json::JsonRpcRequest& request,
                                              tools::Application& application) {
  if (trim_unicode_white_space(line).empty()) return std::nullopt;
  std::string error;
  if (!json::parse_request_into(line, request, error)) {
    // The reader's text may quote the line (a string where a request was expected).
    return json::error_response_within(json::Value(), json::parse_error_code,
                                       "Parse error: " + error, tools::response_line_limit);
  }
  return dispatch_request(request, application);
}

constexpr std::size_t stream_buffer_size = 2 * json::text_chunk_size;

}  // namespace

std::optional<json::ResponseRecord> handle_line(std::string_view line,
                                                tools::Application& application) {
  json::JsonRpcRequest request;
  return answer_to(line, request, application);
}

ResponseWriter::ResponseWriter(int fd) : ResponseWriter(fd, take_spare_buffer) {}

ResponseWriter::ResponseWriter(int fd, BufferSource take_buffer)
    : fd_(fd), take_buffer_(std::move(take_buffer)) {
  try {
    stream_buffer_ = take_buffer_(stream_buffer_size);
  } catch (const std::bad_alloc&) {
    // Tried again by the first text result, which fails as out of memory if it still fails.
  }
}

void ResponseWriter::write(json::ResponseRecord response) {
  // Every other part of an answer is held to the host's line where it is made, so only an id can
  // make one longer. The host would close the connection for such a line; it is told why instead,
  // as for a request whose id is unknown.
  if (!response.text_result && response.text.size() + 1 > tools::response_line_limit) {
    response = json::error_response(json::Value(), json::invalid_request_code,
                                    "Request id too long to answer: the answer would be " +
                                        std::to_string(response.text.size() + 1) + " bytes > " +
                                        std::to_string(tools::response_line_limit));
  }
  // A failed write (a closed pipe) loses the answer, and what is left of it is not sent; the
  // loop goes on.
  if (!response.text_result) {
    std::string text = std::move(response.text);
    text.push_back('\n');
    (void)platform::write_stream(fd_, text);
    keep_spare_buffer(std::move(text));
    return;
  }
  if (stream_buffer_.capacity() < stream_buffer_size) {
    stream_buffer_ = take_buffer_(stream_buffer_size);
  }
  // A text result goes out in chunks as it is escaped; a chunk is handed over once it reaches
  // text_chunk_size, so it stays under twice that.
  std::string& buffer = stream_buffer_;
  buffer.clear();
  bool written = true;
  const json::TextDrain drain = [&](std::string& text) {
    if (written) written = platform::write_stream(fd_, text);
    text.clear();
  };
  json::append_response_text(buffer, response, &drain);
  buffer.push_back('\n');
  if (written) (void)platform::write_stream(fd_, buffer);
  buffer.clear();
}

void ResponseWriter::write_line(std::string line) {
  line.push_back('\n');
  (void)platform::write_stream(fd_, line);
}

void write_response(int fd, json::ResponseRecord response) {
  ResponseWriter(fd).write(std::move(response));
}

namespace {

// The last answer when memory runs out: with the request's id once it has been read.
void answer_out_of_memory(ResponseWriter& output, const json::Value& id) {
  try {
    output.write(json::error_response(id, json::tool_failure_code, json::out_of_memory_message));
  } catch (const std::bad_alloc&) {
    // Not even the error fits; the answer is lost, and the loop goes on.
  }
}

// A tool call at the application, on a fiber of its own. It pauses wherever its exchange waits
// for the peer, and the loop resumes it once that wait is over.
struct RunningCall {
  std::unique_ptr<ReadCall> read;
  std::unique_ptr<platform::Fiber> fiber;
  platform::Watch watch;
  // What the exchange waits for while it is paused, and what the wait gave.
  platform::SocketHandle socket = platform::no_socket;
  unsigned wanted = 0;
  unsigned ready = 0;
  std::optional<Failure> wait_failure;
  bool given_up = false;
  // What it hands over when it ends.
  std::optional<json::ResponseRecord> answer;
  bool out_of_memory = false;
};

static_assert(max_calls_in_flight + 1 <= platform::max_socket_waits,
              "one wait takes the input and every call in flight");

// The loop: one wait for the input, every call in flight and the next progress notification;
// whatever it finds ready goes on, and every answer is written whole as its call ends.
class Loop {
 public:
  Loop(platform::InputStream& input, ResponseWriter& output, tools::Application& application,
       const MessageLoopLimits& limits)
      : input_(input),
        output_(output),
        application_(application),
        reader_(input, limits.line_buffer),
        read_ahead_(
            reader_, limits.read_ahead,
            ReadAhead::Handlers{
                [this](const json::JsonRpcRequest& request) { answer_at_once(request); },
                [this](json::ResponseRecord response) { output_.write(std::move(response)); },
                [this](Lanes::Call call) { give_up(call); },
                [this](std::string line) { output_.write_line(std::move(line)); }},
            limits.progress_every,
            std::clamp<std::size_t>(limits.calls_in_flight, 1, platform::max_socket_waits - 1),
            limits.now),
        now_(limits.now) {}

  void run() {
    while (true) {
      read_ahead_.sort_buffered();
      start_calls();
      if (running_.empty()) {
        if (read_ahead_.input_ended() && read_ahead_.idle()) return;
        // Nothing runs and nothing waits: the next line is all there is to wait for.
        if (read_ahead_.idle()) read_ahead_.read_until_a_call_or_the_end();
        continue;
      }
      wait_once();
    }
  }

 private:
  void answer_at_once(const json::JsonRpcRequest& request) {
    if (auto answer = dispatch_request(request, application_)) output_.write(std::move(*answer));
  }

  // Called while the input is sorted: the call is resumed, to end, once that is done.
  void give_up(Lanes::Call number) {
    for (auto& call : running_) {
      if (call->read->number == number) call->given_up = true;
    }
  }

  void start_calls() {
    while (std::unique_ptr<ReadCall> read = read_ahead_.start_next()) {
      RunningCall* running = nullptr;
      try {
        running = set_up(read);
      } catch (const std::bad_alloc&) {
        // The call is still in `read`, unless it went to a call that was not set up.
      }
      if (running != nullptr) {
        resume(*running);
        continue;
      }
      // No memory or no stack for it: answered as any request that finds no memory.
      answer_out_of_memory(output_, read->request.id);
      read_ahead_.finished(read->number);
    }
  }

  // The call on a fiber of its own, among the running calls; nullptr (and `read` as it was)
  // when there is no stack for it.
  RunningCall* set_up(std::unique_ptr<ReadCall>& read) {
    auto call = std::make_unique<RunningCall>();
    RunningCall& running = *call;
    running.watch.wait_elsewhere = [&running](platform::SocketHandle socket,
                                              unsigned wanted) -> Result<unsigned> {
      return wait_in_loop(running, socket, wanted);
    };
    auto fiber = platform::Fiber::make([this, &running] { run_call(running); });
    if (!fiber) return nullptr;
    running.fiber = std::move(fiber).value();
    running_.reserve(running_.size() + 1);
    running.read = std::move(read);
    running_.push_back(std::move(call));
    return &running;
  }

  // Inside the call's fiber: the wait is the loop's.
  static Result<unsigned> wait_in_loop(RunningCall& call, platform::SocketHandle socket,
                                       unsigned wanted) {
    if (!call.given_up) {
      call.socket = socket;
      call.wanted = wanted;
      call.ready = 0;
      platform::Fiber::pause();
      call.socket = platform::no_socket;
    }
    if (call.given_up) return fail("io: the exchange was given up", FailureKind::abandoned);
    if (call.wait_failure) return *std::exchange(call.wait_failure, std::nullopt);
    return call.ready;
  }

  void run_call(RunningCall& call) {
    try {
      call.answer = dispatch_request(call.read->request, application_, &call.watch);
    } catch (const std::bad_alloc&) {
      call.out_of_memory = true;
    }
  }

  // Runs the call until it waits again or ends; an ended call's answer is written, and the call
  // is released.
  void resume(RunningCall& call) {
    if (!call.fiber->resume()) return;
    try {
      if (call.answer) {
        output_.write(std::move(*call.answer));
      } else if (call.out_of_memory) {
        answer_out_of_memory(output_, call.read->request.id);
      }
    } catch (const std::bad_alloc&) {
      answer_out_of_memory(output_, call.read->request.id);
    }
    read_ahead_.finished(call.read->number);
    auto it = std::find_if(running_.begin(), running_.end(),
                           [&](const std::unique_ptr<RunningCall>& c) { return c.get() == &call; });
    running_.erase(it);
  }

  void wait_once() {
    platform::SocketWait waits[platform::max_socket_waits];
    std::size_t count = 0;
    const bool input = read_ahead_.wants_input() && input_.waitable() != platform::no_socket;
    if (input) waits[count++] = {input_.waitable(), platform::readable, 0};
    const std::size_t first_call = count;
    for (const auto& call : running_) waits[count++] = {call->socket, call->wanted, 0};
    const int timeout_ms = platform::milliseconds_until(read_ahead_.next_due(), now_());
    const bool failed = platform::wait_for_sockets({waits, count}, timeout_ms) < 0;
    std::optional<Failure> failure;
    if (failed) failure = fail("io: " + platform::os_error_text(platform::last_socket_error()));

    // What is due is sent even when peers keep their sockets ready: a body that trickles in for
    // minutes must not hold back the heartbeats.
    read_ahead_.send_due_notifications(now_());
    // The peers first: what they have sent is taken before the input is sorted again. The list
    // is walked by a copy, since each call may end as it is resumed.
    RunningCall* ready[platform::max_socket_waits];
    std::size_t ready_count = 0;
    for (std::size_t i = first_call; i < count; ++i) {
      RunningCall& call = *running_[i - first_call];
      if (failed) call.wait_failure = failure;
      call.ready = waits[i].ready;
      if (failed || call.ready != 0) ready[ready_count++] = &call;
    }
    for (std::size_t i = 0; i < ready_count; ++i) resume(*ready[i]);
    if (input && !failed && waits[0].ready != 0) read_ahead_.read_input();
    give_up_cancelled();
  }

  void give_up_cancelled() {
    RunningCall* cancelled[platform::max_socket_waits];
    std::size_t count = 0;
    for (const auto& call : running_) {
      if (call->given_up) cancelled[count++] = call.get();
    }
    for (std::size_t i = 0; i < count; ++i) resume(*cancelled[i]);
  }

  platform::InputStream& input_;
  ResponseWriter& output_;
  tools::Application& application_;
  LineReader reader_;
  ReadAhead read_ahead_;
  ReadAhead::Now now_;
  std::vector<std::unique_ptr<RunningCall>> running_;
};

}  // namespace

void run_message_loop(platform::InputStream& input, ResponseWriter& output,
                      tools::Application& application, const MessageLoopLimits& limits) {
  Loop(input, output, application, limits).run();
}

void run_message_loop(int in_fd, int out_fd, tools::Application& application) {
  platform::InputStream input(in_fd);
  ResponseWriter output(out_fd);
  run_message_loop(input, output, application);
}

}  // namespace tessor::mcp
