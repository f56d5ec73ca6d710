// What a wait for a peer keeps an eye on besides that peer: the caller's own input, which may
// ask for the exchange to be given up, and a moment at which the caller has something to do (a
// heartbeat to its host). The waiting code knows nothing of what is watched; it waits on the
// input and up to the next moment due in the same wait, and asks the watch what to do.
#pragma once

#include <chrono>
#include <functional>

#include "base/result.h"
#include "platform/socket.h"

namespace tessor::platform {

using WatchClock = std::chrono::steady_clock;

enum class WatchVerdict {
  keep_watching,
  stop_watching,  // wait without the input from now on (what falls due is still kept)
  give_up,        // close the connection; the exchange fails as abandoned
};

struct Watch {
  // Waited on for readable; no_socket when there is no input to watch.
  SocketHandle handle = no_socket;
  std::function<WatchVerdict()> on_readable;
  // When something next falls due (WatchClock::time_point::max(): nothing), and what to do once
  // it has. Both empty when nothing ever does.
  std::function<WatchClock::time_point()> next_due;
  std::function<void(WatchClock::time_point now)> on_due;
  // Set when the exchange runs beside others: each wait for the peer's `socket` is handed over
  // whole, to the one wait that watches every exchange (and the input, and what falls due), and
  // the rest above is not used. It gives the events that are ready, or the failure that ends
  // the exchange (FailureKind::abandoned when it is given up).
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
