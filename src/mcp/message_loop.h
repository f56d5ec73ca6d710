// The message loop on the standard streams: lines in, one compact response line out per
// answered request, flushed at once.
#pragma once

#include <optional>
#include <string_view>

#include "backend/backend_port.h"
#include "json/rpc.h"

namespace tessor::mcp {

// Decides what a line (without its line ending) gets: nothing (blank line or unanswered
// notification), a parse error, or the dispatched answer.
std::optional<json::ResponseRecord> handle_line(std::string_view line, backend::BackendPort& port);

// Writes the response's compact text and a line feed to the descriptor in one piece, waiting
// while a non-blocking output is full; write failures (a closed pipe) are ignored.
void write_response(int fd, json::ResponseRecord response);

// Serves lines from `in_fd` until end of input, a read failure or a line that is not valid
// UTF-8.
void run_message_loop(int in_fd, int out_fd, backend::BackendPort& port);

}  // namespace tessor::mcp
