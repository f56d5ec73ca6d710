// The line loop: takes each line in order, answers it, and writes every response as soon as it
// is ready. Running out of memory in one request answers that request and goes on.
#include "mcp/message_loop.h"

#include <new>
#include <string>
#include <utility>

#include "base/spare_buffers.h"
#include "base/utf8.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/dispatch.h"
#include "mcp/line_reader.h"
#include "mcp/read_ahead.h"
#include "tools/tool_calls.h"

namespace tessor::mcp {

namespace {

// The answer to one line, read into `request`, which the caller holds so that an id read before
// memory ran out can still be answered. With `read_ahead`, the input goes on being sorted while
// a tool call waits (see read_ahead.h), starting with what was read together with the call.
std::optional<json::ResponseRecord> answer_to(std::string_view line, json::JsonRpcRequest& request,
                                              tools::Application& application,
                                              ReadAhead* read_ahead) {
  if (trim_unicode_white_space(line).empty()) return std::nullopt;
  std::string error;
  if (!json::parse_request_into(line, request, error)) {
    // The reader's text may quote the line (a string where a request was expected).
    return json::error_response_within(json::Value(), json::parse_error_code,
                                       "Parse error: " + error, tools::response_line_limit);
  }
  platform::Watch watch;
  if (read_ahead != nullptr && request.method == "tools/call") {
    // Cancelled before it was made.
    if (!read_ahead->begin_call(request.id, request.params)) return std::nullopt;
    watch = read_ahead->watch_for(request.id);
  }
  const bool watched = watch.on_readable || watch.on_due;
  return dispatch_request(request, application, watched ? &watch : nullptr);
}

constexpr std::size_t stream_buffer_size = 2 * json::text_chunk_size;

}  // namespace

std::optional<json::ResponseRecord> handle_line(std::string_view line,
                                                tools::Application& application) {
  json::JsonRpcRequest request;
  return answer_to(line, request, application, nullptr);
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

// The same for a line read during a call, whose id is known by its compact text.
void answer_out_of_memory(ResponseWriter& output, std::string_view id_text) {
  json::Document id;
  try {
    Result<json::Document> read = json::parse_value(id_text);
    if (read) id = std::move(read).value();
  } catch (const std::bad_alloc&) {
    // Answered without it.
  }
  answer_out_of_memory(output, id.root());
}

// The edge of one request: running out of memory anywhere in it is answered, with the id when
// it was read, and the loop goes on with the next line.
void answer_line(std::string_view line, tools::Application& application, ResponseWriter& output,
                 ReadAhead& read_ahead) {
  json::JsonRpcRequest request;
  try {
    if (auto response = answer_to(line, request, application, &read_ahead)) {
      output.write(std::move(*response));
    }
  } catch (const std::bad_alloc&) {
    answer_out_of_memory(output, request.id);
  }
}

}  // namespace

void run_message_loop(platform::InputStream& input, ResponseWriter& output,
                      tools::Application& application, const MessageLoopLimits& limits) {
  LineReader reader(input, limits.line_buffer);
  ReadAhead read_ahead(
      reader, input.waitable(), limits.read_ahead,
      [&](const json::JsonRpcRequest& ping) {
        if (auto answer = dispatch_request(ping, application)) output.write(std::move(*answer));
      },
      [&](std::string line) { output.write_line(std::move(line)); }, limits.progress_every);
  std::string_view line;
  while (true) {
    switch (read_ahead.next(line)) {
      case ReadAhead::Status::end:
        return;
      case ReadAhead::Status::too_long:
        // The line was never read, so its id is unknown.
        answer_out_of_memory(output, json::Value());
        break;
      case ReadAhead::Status::out_of_memory:
        answer_out_of_memory(output, line);
        break;
      case ReadAhead::Status::line:
        answer_line(line, application, output, read_ahead);
        break;
    }
  }
}

void run_message_loop(int in_fd, int out_fd, tools::Application& application) {
  platform::InputStream input(in_fd);
  ResponseWriter output(out_fd);
  run_message_loop(input, output, application);
}

}  // namespace tessor::mcp
