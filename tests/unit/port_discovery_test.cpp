// Port discovery: where the port file is looked for, how its content is read, and the failure
// texts shown at start-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "backend/port_discovery.h"

namespace tessor::backend {
namespace {

TEST(PortFilePath, AppDataFirstThenHome) {
  const struct {
    const char* appdata;
    const char* home;
    std::optional<std::string> path;
  } rows[] = {
      {"/a", "/h", "/a/Tessor/mcp-port"},
      {"/a/", nullptr, "/a/Tessor/mcp-port"},
      {"", "/h", "Tessor/mcp-port"},
      {nullptr, "/h", "/h/.local/share/tessor/mcp-port"},
      {nullptr, "/h/", "/h/.local/share/tessor/mcp-port"},
      {nullptr, "", ".local/share/tessor/mcp-port"},
      {"\xFF", "/h", "/h/.local/share/tessor/mcp-port"},
      {nullptr, "\xC3", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(port_file_path(row.appdata, row.home), row.path)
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

class FindBackendPort : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ =
        std::filesystem::temp_directory_path() / ("tessor-port-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    for (const char* name : {"APPDATA", "HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::filesystem::remove_all(root_);
  }
  void write_port_file(const std::filesystem::path& folder, const std::string& content) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "mcp-port", std::ios::binary) << content;
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FindBackendPort, ReadsTheFileUnderAppDataOnly) {
  write_port_file(root_ / "a" / "Tessor", "4242\n");
  write_port_file(root_ / "h" / ".local/share/tessor", "5353\n");
  ::setenv("APPDATA", (root_ / "a").c_str(), 1);
  ::setenv("HOME", (root_ / "h").c_str(), 1);
  auto port = find_backend_port();
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_EQ(port.value(), 4242);
  ::unsetenv("APPDATA");
  EXPECT_EQ(find_backend_port().value(), 5353);
}

TEST_F(FindBackendPort, FailureTexts) {
  ::unsetenv("APPDATA");
  ::unsetenv("HOME");
  EXPECT_EQ(find_backend_port().error(), "Cannot determine data directory");

  ::setenv("HOME", root_.c_str(), 1);
  std::string path = (root_ / ".local/share/tessor/mcp-port").string();
  EXPECT_EQ(find_backend_port().error(),
            "Cannot read MCP port file at " + path +
                ": No such file or directory (os error 2) \u2014 is Tessor running?");

  write_port_file(root_ / ".local/share/tessor", "80\xFF");
  EXPECT_EQ(find_backend_port().error(), "Cannot read MCP port file at " + path +
                                             ": stream did not contain valid UTF-8 \u2014 is "
                                             "Tessor running?");

  write_port_file(root_ / ".local/share/tessor", "70000");
  EXPECT_EQ(find_backend_port().error(),
            "Invalid port in MCP port file: number too large to fit in target type");

  // A folder where the file should be is an error the operating system reports on reading.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  EXPECT_EQ(find_backend_port().error(),
            "Cannot read MCP port file at " + path +
                ": Is a directory (os error 21) \u2014 is Tessor running?");
}

}  // namespace
}  // namespace tessor::backend
