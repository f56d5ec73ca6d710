// Through SetConsoleCtrlHandler. The handler runs on a thread of its own; after a closed console
// the system ends the process as soon as it returns, so it holds on while the main thread
// cleans up (the system allows a few seconds).
#include <windows.h>

#include <atomic>

#include "platform/stop_requests.h"

namespace tessor::platform {
namespace {

HANDLE stop_event = nullptr;
std::atomic<DWORD> received_event{0};

BOOL WINAPI on_console_event(DWORD event) {
  received_event = event;
  SetEvent(stop_event);
  Sleep(10000);
  return FALSE;
}

}  // namespace

void catch_stop_requests() {
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::string wait_for_stop_request() {
  WaitForSingleObject(stop_event, INFINITE);
  switch (received_event.load()) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
      return "console closed";
    case CTRL_LOGOFF_EVENT:
      return "logoff";
    default:
      return "shutdown";
  }
}

}  // namespace tessor::platform
