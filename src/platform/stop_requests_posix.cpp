#include <pthread.h>
#include <signal.h>

#include <cstring>

#include "platform/stop_requests.h"

namespace tessor::platform {
namespace {

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

void catch_stop_requests() {
  // Blocked before other threads start, so they inherit the mask and only sigwait receives them.
  sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

std::string wait_for_stop_request() {
  sigset_t signals = stop_signals();
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  return strsignal(received);
}

}  // namespace tessor::platform
