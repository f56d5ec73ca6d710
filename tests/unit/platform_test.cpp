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

// The owner lookup compares the address it connected to with what the system says a socket is
// bound to; the system gives a dual-stack socket's IPv4 ends in the mapped form, and a listener
// its bound address, which may be a wildcard.
TEST(BoundAddressServes, TakesEachFormOfTheSameAddressAndTheWildcardsOfItsFamily) {
  const struct {
    const char* bound;
    const char* target;
    bool serves;
  } rows[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
      {"0.0.0.0", "127.0.0.1", true},
      {"::", "127.0.0.1", true},
      {"::", "::ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", "127.0.0.1", true},
      {"::1", "::1", true},
      {"::", "::1", true},
      {"0.0.0.0", "::1", false},
      {"127.0.0.1", "::1", false},
      {"::1", "127.0.0.1", false},
      {"::ffff:127.0.0.1", "::1", false},
      {"127.0.0.2", "127.0.0.1", false},
      {"::ffff:127.0.0.2", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.2", false},
      {"::2", "::1", false},
      {"fe80::1", "::1", false},
      {"::127.0.0.1", "127.0.0.1", false},  // the old IPv4-compatible form is another address
      {"::ffff:127.0.0.1", "::1:ffff:7f00:1", false},
  };
  for (const auto& row : rows) {
    IpAddress bound = parse_ip_address(row.bound);
    IpAddress target = parse_ip_address(row.target);
    ASSERT_NE(bound.size, 0u) << row.bound;
    ASSERT_NE(target.size, 0u) << row.target;
    EXPECT_EQ(bound_address_serves(bound, target), row.serves)
        << row.bound << " for " << row.target;
  }
  EXPECT_FALSE(bound_address_serves(parse_ip_address("::"), IpAddress{}));
  EXPECT_FALSE(bound_address_serves(IpAddress{}, parse_ip_address("127.0.0.1")));
}

TEST(WithoutIpv4Mapping, GivesTheIpv4AddressOfTheMappedFormOnly) {
  const struct {
    const char* address;
    const char* expected;
  } rows[] = {
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"::", "::"},
      {"::127.0.0.1", "::127.0.0.1"},
      {"::fffe:127.0.0.1", "::fffe:7f00:1"},
  };
  for (const auto& row : rows) {
    IpAddress got = without_ipv4_mapping(parse_ip_address(row.address));
    IpAddress expected = parse_ip_address(row.expected);
    EXPECT_EQ(got.size, expected.size) << row.address;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.bytes), got.size),
              std::string(reinterpret_cast<const char*>(expected.bytes), expected.size))
        << row.address;
  }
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
