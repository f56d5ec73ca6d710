// How a long-running program (the stand-in application) is asked to stop: SIGINT, SIGTERM or
// SIGHUP on POSIX; Ctrl-C, Ctrl-Break or a closed console on Windows.
#pragma once

#include <string>

namespace tessor::platform {

// Takes over the stop requests; called before any other thread starts, so that only
// wait_for_stop_request receives them. Also makes writes to closed pipes and sockets fail
// instead of ending the process.
void catch_stop_requests();

// Blocks until a stop request arrives; returns its name ("Interrupt", "Ctrl-Break", ...).
std::string wait_for_stop_request();

}  // namespace tessor::platform
