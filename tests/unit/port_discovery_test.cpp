// Port discovery: where the port file is looked for, how its content is read, and the failure
// texts shown at start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "backend/port_discovery.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/system.h"

namespace tessor::backend {
namespace {

// '|' in an expected path stands for the separator that joining adds.
std::string with_separators(std::string path) {
  std::replace(path.begin(), path.end(), '|', platform::path_separator);
  return path;
}

TEST(PortFilePath, AppDataFirstThenHome) {
  const struct {
    const char* appdata;
    const char* home;
    std::optional<std::string> path;
  } rows[] = {
      {"/a", "/h", "/a|Tessor|mcp-port"},
      {"/a/", nullptr, "/a/Tessor|mcp-port"},
      {"", "/h", "Tessor|mcp-port"},
      {nullptr, "/h", "/h|.local|share|tessor|mcp-port"},
      {nullptr, "/h/", "/h/.local|share|tessor|mcp-port"},
      {nullptr, "", ".local|share|tessor|mcp-port"},
      {"\xFF", "/h", "/h|.local|share|tessor|mcp-port"},
      {nullptr, "\xC3", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& row : rows) {
    auto expected = row.path ? std::optional(with_separators(*row.path)) : std::nullopt;
    EXPECT_EQ(port_file_path(row.appdata, row.home), expected)
        << (row.appdata ? row.appdata : "(unset)") << " " << (row.home ? row.home : "(unset)");
  }
}

TEST(ParsePort, ContentsAndFailures) {
  const struct {
    std::string text;
    std::string expected;  // the port, or the failure text
  } rows[] = {
      {"8080", "8080"},
      {"8080\n", "8080"},
      {"  8080 \r\n", "8080"},
      {"+8080", "8080"},
      {"0008080", "8080"},
      {"65535", "65535"},
      {"0", "0"},
      {"\xE3\x80\x80"
       "8080\xC2\x85",
       "8080"},
      {"", "cannot parse integer from empty string"},
      {" \t\n", "cannot parse integer from empty string"},
      {"80 80", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
      {"8080;", "invalid digit found in string"},
      {"0x1F90", "invalid digit found in string"},
      {"\xEF\xBB\xBF"
       "8080",
       "invalid digit found in string"},
      {"65536", "number too large to fit in target type"},
      {"123456", "number too large to fit in target type"},
      {"99999a", "number too large to fit in target type"},
      {"7000a", "invalid digit found in string"},
  };
  for (const auto& row : rows) {
    auto port = parse_port(row.text);
    EXPECT_EQ(port ? std::to_string(port.value()) : port.error(), row.expected) << row.text;
  }
}

// The operating system's text for an error is not pinned (it differs by system, version and
// language); its form and code are.
MATCHER_P(IsOsError, code, "") {
  return std::regex_match(arg, std::regex(".+ \\(os error " + std::to_string(code) + "\\)"));
}

MATCHER(IsAnyOsError, "") {
  return std::regex_match(arg, std::regex(".+ \\(os error [0-9]+\\)"));
}

class FindBackendPort : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("tessor-port-test-" + std::to_string(platform::process_id()));
    std::filesystem::create_directories(root_);
    for (const char* name : {"APPDATA", "HOME"}) {
      saved_.emplace_back(name, platform::environment_variable(name));
    }
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) platform::set_environment_variable(name.c_str(), value);
    std::filesystem::remove_all(root_);
  }
  void write_port_file(const std::filesystem::path& folder, const std::string& content) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "mcp-port", std::ios::binary) << content;
  }
  std::string root_text() const { return test::path_text(root_); }
  // HOME/.local/share/tessor/mcp-port as the bridge builds it.
  std::string home_port_file() const {
    std::string path = root_text();
    for (const char* name : {".local", "share", "tessor", "mcp-port"}) {
      platform::join_path(path, name);
    }
    return path;
  }
  // The failure for an unreadable port file, split around its error text.
  std::string unreadable_reason() {
    auto failure = find_backend_port();
    if (failure.ok()) return "(port " + std::to_string(failure.value()) + ")";
    std::string prefix = "Cannot read MCP port file at " + home_port_file() + ": ";
    std::string suffix = " \u2014 is Tessor running?";
    const std::string& text = failure.error();
    if (text.rfind(prefix, 0) != 0 || text.size() < prefix.size() + suffix.size() ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return "(unexpected form) " + text;
    }
    return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FindBackendPort, ReadsTheFileUnderAppDataOnly) {
  write_port_file(root_ / "a" / "Tessor", "4242\n");
  write_port_file(root_ / "h" / ".local" / "share" / "tessor", "5353\n");
  platform::set_environment_variable("APPDATA", test::path_text(root_ / "a"));
  platform::set_environment_variable("HOME", test::path_text(root_ / "h"));
  auto port = find_backend_port();
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_EQ(port.value(), 4242);
  platform::set_environment_variable("APPDATA", std::nullopt);
  EXPECT_EQ(find_backend_port().value(), 5353);
}

TEST_F(FindBackendPort, FailureTexts) {
  platform::set_environment_variable("APPDATA", std::nullopt);
  platform::set_environment_variable("HOME", std::nullopt);
  EXPECT_EQ(find_backend_port().error(), "Cannot determine data directory");

  platform::set_environment_variable("HOME", root_text());
  const auto folder = root_ / ".local" / "share" / "tessor";
  std::filesystem::create_directories(folder);
  EXPECT_THAT(unreadable_reason(), IsOsError(2));  // ENOENT, and ERROR_FILE_NOT_FOUND on Windows

  write_port_file(folder, "80\xFF");
  EXPECT_EQ(unreadable_reason(), "stream did not contain valid UTF-8");

  write_port_file(folder, "70000");
  EXPECT_EQ(find_backend_port().error(),
            "Invalid port in MCP port file: number too large to fit in target type");
}

// Variables are read as Unicode text: any characters in the path (the user name is part of
// APPDATA), and a value that is not valid Unicode (invalid UTF-8; an unpaired surrogate in the
// UTF-16 environment of Windows) counts as absent.
TEST_F(FindBackendPort, ReadsUnicodeVariablesAndSkipsInvalidOnes) {
  const std::string appdata = root_text() + "/Zo\u00EB \u5C71\u7530";
  write_port_file(test::utf8_path(appdata) / "Tessor", "4242");
  write_port_file(root_ / ".local" / "share" / "tessor", "5353");
  platform::set_environment_variable("APPDATA", appdata);
  platform::set_environment_variable("HOME", root_text());
  ASSERT_TRUE(find_backend_port().ok()) << find_backend_port().error();
  EXPECT_EQ(find_backend_port().value(), 4242);

  test::set_invalid_unicode_variable("APPDATA");
  EXPECT_EQ(platform::environment_variable("APPDATA"), std::nullopt);
  EXPECT_EQ(find_backend_port().value(), 5353);
  test::set_invalid_unicode_variable("HOME");
  EXPECT_EQ(find_backend_port().error(), "Cannot determine data directory");
}

// Only a regular file of at most 4 KiB is read: anything else would fill memory (a link to an
// endless device, a huge file) or hold start-up (a FIFO with no writer), and is reported at once.
TEST_F(FindBackendPort, ReadsOnlySmallRegularFiles) {
  platform::set_environment_variable("APPDATA", std::nullopt);
  platform::set_environment_variable("HOME", root_text());
  const auto folder = root_ / ".local" / "share" / "tessor";
  const auto file = folder / "mcp-port";

  write_port_file(folder, std::string(4090, ' ') + "8080\n ");  // 4096 bytes: still read
  EXPECT_EQ(find_backend_port().value(), 8080);
  write_port_file(folder, std::string(4093, ' ') + "8080");  // 4097 bytes
  EXPECT_EQ(unreadable_reason(), "longer than 4096 bytes");

  // A folder neither blocks nor goes on without end: the system says what it is, EISDIR on
  // Linux, whatever CreateFileW gives for a folder on Windows.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);
  if (test::on_windows()) {
    EXPECT_THAT(unreadable_reason(), IsAnyOsError());
  } else {
    EXPECT_THAT(unreadable_reason(), IsOsError(EISDIR));
  }
  std::filesystem::remove(file);

  if (test::on_windows()) {
    GTEST_SKIP() << "Windows has no FIFO or endless device that can sit at a file path";
  }
  ASSERT_TRUE(test::make_fifo(test::path_text(file)));
  EXPECT_EQ(unreadable_reason(), "not a regular file");  // returns at once, no writer needed
  std::filesystem::remove(file);
  std::filesystem::create_symlink(*test::endless_device(), file);
  EXPECT_EQ(unreadable_reason(), "not a regular file");
}

}  // namespace
}  // namespace tessor::backend
