// The command line a person types: which option is answered, and the texts of --version and
// --help.
#include "cli/options.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backend/port_discovery.h"
#include "base/version.h"

namespace tessor::cli {
namespace {

TEST(CommandLine, ChoosesHelpThenVersionThenCheckAndIgnoresEverythingElse) {
  const struct {
    std::vector<std::string_view> arguments;
    Mode expected;
  } rows[] = {
      {{}, Mode::serve},
      {{"--verbose", "-v", "check", "--port=5", "-h", "--Help", "--version=1", ""}, Mode::serve},
      {{"--check"}, Mode::check},
      {{"--version"}, Mode::version},
      {{"--help"}, Mode::help},
      {{"--check", "--version"}, Mode::version},
      {{"--version", "--check"}, Mode::version},
      {{"--check", "--help", "--version"}, Mode::help},
      {{"extra", "--check", "more"}, Mode::check},
  };
  for (const auto& row : rows) {
    std::string name;
    for (std::string_view argument : row.arguments) name.append(" [").append(argument) += ']';
    EXPECT_EQ(chosen_mode(row.arguments), row.expected) << name;
  }
}

TEST(CommandLine, VersionIsOneLineWithTheBuildsVersion) {
  EXPECT_EQ(version_text(), "tessor-mcp-bridge " + std::string(version) + "\n");
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string_view::npos) << version;
}

TEST(CommandLine, HelpNamesThePortFileItWouldReadTheRuleTheEnvironmentAndTheOptions) {
  const std::string port_file = *backend::port_file_path(nullptr, "/home/zoë");
  const std::string with = help_text(&port_file);
  const std::string without = help_text(nullptr);
  EXPECT_EQ(with.rfind(version_text(), 0), 0u) << with;
  EXPECT_NE(with.find("Port file: " + port_file + "\n"), std::string::npos) << with;
  EXPECT_NE(without.find("Port file: none: neither APPDATA nor HOME is set\n"), std::string::npos)
      << without;
  for (const std::string& text : {with, without}) {
    // The rule, in this system's separators.
    for (const std::string& place : {*backend::port_file_path("APPDATA", nullptr),
                                     *backend::port_file_path(nullptr, "HOME")}) {
      EXPECT_NE(text.find(place), std::string::npos) << place << " in\n" << text;
    }
    for (const char* named : {"ALL_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "  --check ",
                              "  --version ", "  --help ", "ignored"}) {
      EXPECT_NE(text.find(named), std::string::npos) << named << " in\n" << text;
    }
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
  }
}

}  // namespace
}  // namespace tessor::cli
