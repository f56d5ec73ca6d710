// Tests of the child-process helper with ordinary system programs: environment, large input,
// piecewise input, exit codes and signals, closed output, and failures to start.
#include "support/child_process.h"

#include <csignal>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "support/system.h"

namespace {

using tessor::test::ChildProcess;
using tessor::test::ProcessOptions;
using tessor::test::run_process;
using namespace std::chrono_literals;

// These drive POSIX programs; on Windows the helper's CreateProcessW form is exercised by every
// process test of the bridge and the stand-in instead.
class ChildProcessOnPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps GoogleTest from running the test body, so each test of this fixture
    // may assume a POSIX shell without checking for itself.
    if (tessor::test::on_windows()) {
      GTEST_SKIP() << "runs /bin/sh and /bin/cat, which Windows does not have";
    }
  }
};

// The script travels as a single argument after -c, so its quotes and variables are interpreted by
// the child's shell alone.
ProcessOptions shell(std::string script) {
  ProcessOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", std::move(script)};
  return options;
}

TEST_F(ChildProcessOnPosix, CapturesOutputErrorAndExitCode) {
  auto outcome = run_process(shell("printf 'out'; printf 'err' >&2; exit 3"));
  // ok() tells that the child ran and ended, not that it succeeded: exit code 3 still gives an
  // outcome.
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome.value().out, "out");
  EXPECT_EQ(outcome.value().err, "err");
  EXPECT_TRUE(outcome.value().status.exited_with(3));
}

TEST_F(ChildProcessOnPosix, BuildsTheEnvironmentFromNothingOrFromOurs) {
  // Set in this process, so a child can see it only by inheriting it. The listing at the end of
  // the test relies on it too.
  tessor::platform::set_environment_variable("TESSOR_CHILD_TEST_INHERITED", "yes");
  struct Row {
    const char* name;
    bool inherit;
    std::vector<std::string> unset;
    std::map<std::string, std::string> set;
    std::string expected;
  };
  // The last row sets no A, so its "A=|" also needs A to be absent from the environment the tests
  // run in.
  const Row rows[] = {
      {"empty", false, {}, {{"A", "1"}}, "A=1|"},
      {"inherited", true, {}, {{"A", "2"}}, "A=2|yes"},
      {"inherited minus one", true, {"TESSOR_CHILD_TEST_INHERITED"}, {}, "A=|"},
  };
  for (const auto& row : rows) {
    auto options = shell("printf 'A=%s|%s' \"$A\" \"$TESSOR_CHILD_TEST_INHERITED\"");
    options.inherit_environment = row.inherit;
    options.unset = row.unset;
    options.environment = row.set;
    auto outcome = run_process(options);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.value().out, row.expected) << "row: " << row.name;
  }
  // An absent variable and an empty one both print as nothing in the rows above. Searching env's
  // listing for the name tells them apart, and shows that nothing is inherited unless asked for.
  auto listing = run_process(shell("env"));
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(listing.value().out.find("TESSOR_CHILD_TEST_INHERITED"), std::string::npos);
}

TEST_F(ChildProcessOnPosix, PassesLargeInputWithoutDeadlock) {
  // cat writes as it reads: with input fed from the same thread both pipes would fill up.
  std::string input(10 << 20, 'x');
  for (std::size_t i = 0; i < input.size(); i += 1000) input[i] = '\n';
  ProcessOptions options;
  options.program = "/bin/cat";
  options.stdin_bytes = input;
  auto outcome = run_process(options);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // Compared with == inside EXPECT_TRUE so that a failure does not print two strings of 10 MiB.
  EXPECT_TRUE(outcome.value().out == input);
  EXPECT_TRUE(outcome.value().status.exited_with(0));
}

TEST_F(ChildProcessOnPosix, FeedsInputPieceByPieceWhileTheChildRuns) {
  auto options = shell("while read line; do echo \"got $line\"; done");
  // Otherwise the shell would meet the end of its input at once and leave the loop before the
  // first piece.
  options.close_stdin = false;
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child.ok()) << child.error();
  auto& process = *child.value();
  process.write_stdin("one\n");
  // Waiting here before sending "two" proves that an answer arrives while the input is still open.
  ASSERT_TRUE(process.wait_for_stdout_lines(1, 20s));
  EXPECT_EQ(process.stdout_text(), "got one\n");
  process.write_stdin("two\n");
  ASSERT_TRUE(process.wait_for_stdout_lines(2, 20s));
  // End of input makes read fail, which ends the loop and lets the shell exit with 0.
  process.close_stdin();
  auto status = process.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0));
  EXPECT_EQ(process.stdout_text(), "got one\ngot two\n");
}

TEST_F(ChildProcessOnPosix, ClosingStdoutMakesTheChildsWritesFail) {
  // The shell keeps writing; with its output closed the default SIGPIPE ends it.
  auto child = ChildProcess::start(shell("while :; do echo x; done"));
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(child.value()->wait_for_stdout_lines(1, 20s));
  child.value()->close_stdout();
  auto status = child.value()->wait(20s);
  ASSERT_TRUE(status.has_value());
  // The loop has no exit of its own. Were SIGPIPE ignored in the child, echo would merely fail and
  // the loop would run on until the wait gave up.
  EXPECT_EQ(status->signal, tessor::test::broken_pipe_signal());
}

TEST_F(ChildProcessOnPosix, ReportsSignalsTimeoutsAndFailuresToStart) {
  // exec puts sleep in the shell's place, so the signal reaches sleep itself and no grandchild is
  // left holding the pipes.
  auto child = ChildProcess::start(shell("exec sleep 100"));
  ASSERT_TRUE(child.ok());
  // A wait that runs out of time returns nothing and leaves the child running, as the signal sent
  // next shows.
  EXPECT_FALSE(child.value()->wait(50ms).has_value());
  child.value()->send_signal(SIGTERM);
  auto status = child.value()->wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(status->exited_with(0));

  auto timed_out = run_process(shell("exec sleep 100"), 100ms);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_NE(timed_out.error().find("did not end within 100 ms"), std::string::npos);

  ProcessOptions missing;
  missing.program = "/nonexistent/program";
  auto outcome = run_process(missing);
  ASSERT_FALSE(outcome.ok());
  // A program that cannot be started is an error, not an exit status. The system's wording between
  // this prefix and the code is left unchecked; code 2 is ENOENT.
  EXPECT_NE(outcome.error().find("cannot run /nonexistent/program: "), std::string::npos);
  EXPECT_NE(outcome.error().find("(os error 2)"), std::string::npos) << outcome.error();
}

TEST_F(ChildProcessOnPosix, RunsInTheGivenDirectory) {
  auto options = shell("pwd");
  options.working_directory = "/tmp";
  auto outcome = run_process(options);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value().out, "/tmp\n");
}

}  // namespace
