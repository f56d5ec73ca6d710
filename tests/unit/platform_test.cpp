// The platform layer's own forms: OS error texts, path joining, environment values as Unicode
// text (through UTF-16 on Windows), and the buffer of the pipe answers go out through.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/environment.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/socket.h"
#include "platform/standard_streams.h"
#include "support/system.h"

namespace tessor::platform {
namespace {

// The system's message is not pinned (it differs by system, version and language), only its
// form: one line of text, nothing trailing (FormatMessageW ends its texts in CR LF), the code.
TEST(OsErrorText, IsOneLineFollowedByTheCode) {
  for (int code : {2, connection_refused_error(), connection_reset_error()}) {
    std::string text = os_error_text(code);
    EXPECT_TRUE(std::regex_match(
        text, std::regex("[^\\r\\n]*[^ \\r\\n] \\(os error " + std::to_string(code) + "\\)")))
        << text;
  }
}

TEST(JoinPath, AddsOneSeparatorWhereNeeded) {
  const std::string sep(1, path_separator);
  const struct {
    std::string path;
    std::string expected;
  } rows[] = {
      {"", "name"},
      {"a", "a" + sep + "name"},
      {"a" + sep, "a" + sep + "name"},
      {"a/", "a/name"},  // a slash ends a folder name on every system
  };
  for (const auto& row : rows) {
    std::string path = row.path;
    join_path(path, "name");
    EXPECT_EQ(path, row.expected) << row.path;
  }
}

TEST(EnvironmentVariable, KeepsAnyUnicodeAndDropsWhatIsNotUnicode) {
  const char* name = "TESSOR_PLATFORM_TEST";
  // Two-, three- and four-byte characters; the last is a surrogate pair in UTF-16.
  const std::string value = "Zo\u00EB \u5C71\u7530 \U0001F600";
  set_environment_variable(name, value);
  EXPECT_EQ(environment_variable(name), value);
  set_environment_variable(name, "");
  EXPECT_EQ(environment_variable(name), "");
  test::set_invalid_unicode_variable(name);
  EXPECT_EQ(environment_variable(name), std::nullopt);
  set_environment_variable(name, std::nullopt);
  EXPECT_EQ(environment_variable(name), std::nullopt);
}

// Where a program may set a pipe's buffer (Linux), an answer's pipe is given a large one, once;
// Windows sets it only when the pipe is made, by the host, and nothing changes.
TEST(PipeBuffer, IsEnlargedWhereTheSystemLetsIt) {
  int read_fd = -1;
  int write_fd = -1;
  ASSERT_TRUE(test::make_pipe(read_fd, write_fd, false, false));
  const std::size_t enlarged = enlarge_pipe_buffer(write_fd);
  if (test::on_windows()) {
    EXPECT_EQ(enlarged, 0u);
  } else {
    EXPECT_EQ(enlarged, large_pipe_buffer);
    // Asked again, it stays as it is.
    EXPECT_EQ(enlarge_pipe_buffer(write_fd), large_pipe_buffer);
  }
  test::close_descriptor(read_fd);
  test::close_descriptor(write_fd);
}

}  // namespace
}  // namespace tessor::platform
