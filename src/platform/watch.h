// How an exchange waits for its peer when it runs beside others: the waiting code says what it
// waits for and goes on with what comes back; whoever runs the exchanges knows what else is
// waited for at the same time (the host's input, a heartbeat due).
#pragma once

#include <chrono>
#include <functional>

#include "base/result.h"
#include "platform/socket.h"

namespace tessor::platform {

using WatchClock = std::chrono::steady_clock;

// A wait for the peer, handed to whoever runs the exchange: a loop that runs several exchanges
// at once waits for all of them (and its input, and what falls due) in one wait. It gives the
// events that are ready for `socket`, or the failure that ends the exchange
// (FailureKind::abandoned when it is given up).
struct Watch {
  std::function<Result<unsigned>(SocketHandle socket, unsigned wanted)> wait_elsewhere;
};

// The time limit for a wait that must end by `due`, in whole milliseconds rounded up, so that
// the wait does not end just before it and spin (-1: no limit).
inline int milliseconds_until(WatchClock::time_point due, WatchClock::time_point now) {
  if (due == WatchClock::time_point::max()) return -1;
  if (due <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  return left > 2'000'000'000 ? 2'000'000'000 : static_cast<int>(left);
}

}  // namespace tessor::platform
