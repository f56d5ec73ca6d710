// The message loop on a thread of its own, reading a pipe the test writes and writing a pipe
// whose lines the test collects as they come: the whole road of a line in the test's process,
// against an application of the test's choosing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/message_loop.h"
#include "tools/tool_calls.h"

namespace tessor::test {

inline constexpr std::chrono::seconds answer_timeout{30};

// Lines a host sends, with their line feed, and the answer to a ping without one, as
// lines_once gives the loop's lines.
std::string ping(int id);
std::string pong(int id);
std::string cancellation(int id);

class LoopUnderTest {
 public:
  LoopUnderTest(std::unique_ptr<tools::Application> application,
                std::chrono::milliseconds interval = mcp::progress_interval);
  ~LoopUnderTest() { finish(); }
  LoopUnderTest(const LoopUnderTest&) = delete;
  LoopUnderTest& operator=(const LoopUnderTest&) = delete;

  bool ready() const { return ready_; }
  void send(const std::string& bytes);

  // The lines written so far, once `done` holds for them (what there is when the time ran out).
  std::vector<std::string> lines_once(
      const std::function<bool(const std::vector<std::string>&)>& done);
  std::vector<std::string> lines_once_it_ends_with(const std::string& line);

  // Ends the input and waits for the loop; everything it wrote.
  std::vector<std::string> finish();

 private:
  std::unique_ptr<tools::Application> application_;
  bool ready_ = false;
  bool finished_ = false;
  int in_read_ = -1, in_write_ = -1, out_read_ = -1, out_write_ = -1;
  std::thread loop_;
  std::thread collector_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
};

}  // namespace tessor::test
