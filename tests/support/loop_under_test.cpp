/*
 * Puts the message loop between two pipes, with one thread running the loop and another collecting
 * its output. Bytes given to send cross the input pipe to the loop; its answers cross the output
 * pipe to the collector, which appends them to output_ under mutex_ and wakes a waiting test.
 * Shutdown is a chain: closing the input's write end ends the loop, its thread closes the output's
 * write end, and that end of file stops the collector.
 */
#include "support/loop_under_test.h"

#include <gtest/gtest.h>

#include <string_view>

#include "platform/standard_streams.h"
#include "support/system.h"

namespace tessor::test {
namespace {

// Text counts as a line only once its line feed has arrived: "a\nb" gives just "a", so a
// half-received answer is not compared.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t end;
  while ((end = text.find('\n')) != std::string_view::npos) {
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::string ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" + "\n";
}

std::string pong(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
}

std::string cancellation(int id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::to_string(id) + "}}\n";
}

LoopUnderTest::LoopUnderTest(std::unique_ptr<tools::Application> application,
                             std::chrono::milliseconds interval)
    : application_(std::move(application)) {
  ready_ = make_pipe(in_read_, in_write_, false, false) &&
           make_pipe(out_read_, out_write_, false, false);
  if (!ready_) return;
  loop_ = std::thread([this, interval] {
    {
      platform::InputStream input(in_read_);
      mcp::ResponseWriter writer(out_write_);
      mcp::MessageLoopLimits limits;
      limits.progress_every = interval;
      mcp::run_message_loop(input, writer, *application_, limits);
    }
    // Without this close the collector would wait for more bytes forever and finish would hang in
    // its join. The scope above destroys the writer first.
    close_descriptor(out_write_);
  });
  // Read as it comes, without a stream of the platform's: the loop's own input is the one
  // under test.
  collector_ = std::thread([this] {
    char block[4096];
    long n;
    while ((n = read_descriptor(out_read_, block, sizeof block)) > 0) {
      std::lock_guard lock(mutex_);
      output_.append(block, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  });
}

void LoopUnderTest::send(const std::string& bytes) {
  EXPECT_TRUE(platform::write_stream(in_write_, bytes));
}

std::vector<std::string> LoopUnderTest::lines_once(
    const std::function<bool(const std::vector<std::string>&)>& done) {
  std::unique_lock lock(mutex_);
  std::vector<std::string> lines;
  // The predicate runs with mutex_ held, so lines always matches output_; after a timeout it is
  // evaluated once more.
  const bool met = changed_.wait_for(lock, answer_timeout, [&] {
    lines = split(output_);
    return done(lines);
  });
  EXPECT_TRUE(met) << "waited in vain; the output is:\n" << output_;
  return lines;
}

std::vector<std::string> LoopUnderTest::lines_once_it_ends_with(const std::string& line) {
  return lines_once([&](const auto& lines) { return !lines.empty() && lines.back() == line; });
}

std::vector<std::string> LoopUnderTest::finish() {
  // A second call, such as the destructor's after a test's own, skips the joins and just returns
  // the lines.
  if (ready_ && !finished_) {
    finished_ = true;
    close_descriptor(in_write_);
    loop_.join();
    collector_.join();
    close_descriptor(in_read_);
    close_descriptor(out_read_);
  }
  std::lock_guard lock(mutex_);
  return split(output_);
}

}  // namespace tessor::test
