// Something an exchange keeps an eye on while it waits for the application: the caller's own
// input, say, which may ask for the exchange to be given up. The HTTP client knows nothing of
// what is watched; it only asks the caller what to do each time it is readable.
#pragma once

#include <functional>

#include "platform/socket.h"

namespace tessor::backend::http {

enum class WatchVerdict {
  keep_watching,
  stop_watching,  // wait for the exchange alone from now on
  give_up,        // close the connection; the exchange fails as abandoned
};

struct Watch {
  platform::SocketHandle handle = platform::no_socket;
  std::function<WatchVerdict()> on_readable;
};

}  // namespace tessor::backend::http
