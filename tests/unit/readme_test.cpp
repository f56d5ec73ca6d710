// The README as a person copies from it: every JSON block (a host's configuration, a message) is
// one JSON text that the bridge's own reader takes, and so is the JSON that `code --add-mcp`
// is given; the tool table names every tool of the catalogue, once.
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "tools/catalogue.h"

namespace tessor {
namespace {

std::string readme_text() {
  std::ifstream file(TESSOR_README_PATH, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct Block {
  std::size_t line;  // where its opening fence is, from 1
  std::string language;
  std::string text;
};

// The fenced code blocks, indented or not, with their language.
std::vector<Block> code_blocks(const std::string& readme) {
  std::vector<Block> blocks;
  std::istringstream lines(readme);
  std::string line;
  std::size_t number = 0;
  Block* open = nullptr;
  while (std::getline(lines, line)) {
    ++number;
    const std::size_t start = line.find_first_not_of(' ');
    const bool fence = start != std::string::npos && line.compare(start, 3, "```") == 0;
    if (open == nullptr && fence) {
      blocks.push_back({number, line.substr(start + 3), {}});
      open = &blocks.back();
    } else if (open != nullptr && fence) {
      open = nullptr;
    } else if (open != nullptr) {
      open->text += line + "\n";
    }
  }
  EXPECT_EQ(open, nullptr) << "a code block is not closed";
  return blocks;
}

TEST(Readme, EveryJsonBlockIsOneJsonText) {
  const std::string readme = readme_text();
  ASSERT_FALSE(readme.empty()) << "cannot read " << TESSOR_README_PATH;
  bool any = false;
  for (const Block& block : code_blocks(readme)) {
    if (block.language != "json") continue;
    any = true;
    auto parsed = json::parse_value(block.text);
    EXPECT_TRUE(parsed.ok()) << "README line " << block.line << ": "
                             << (parsed.ok() ? "" : parsed.error()) << "\n"
                             << block.text;
  }
  EXPECT_TRUE(any) << "no JSON block found";
}

TEST(Readme, TheJsonGivenToCodeAddMcpIsOneJsonText) {
  bool any = false;
  for (const Block& block : code_blocks(readme_text())) {
    std::istringstream lines(block.text);
    std::string line;
    while (std::getline(lines, line)) {
      const std::string command = "code --add-mcp '";
      const std::size_t at = line.find(command);
      if (at == std::string::npos) continue;
      any = true;
      const std::size_t start = at + command.size();
      const std::size_t end = line.find('\'', start);
      ASSERT_NE(end, std::string::npos) << line;
      auto parsed = json::parse_value(line.substr(start, end - start));
      EXPECT_TRUE(parsed.ok()) << "README line " << block.line << ": "
                               << (parsed.ok() ? "" : parsed.error()) << "\n"
                               << line;
    }
  }
  EXPECT_TRUE(any) << "no code --add-mcp line found";
}

TEST(Readme, TheToolTableNamesEveryToolOnce) {
  // Rows "| `name` | ..." of the table under "## The tools".
  const std::string readme = readme_text();
  const std::size_t section = readme.find("\n## The tools\n");
  ASSERT_NE(section, std::string::npos);
  const std::size_t section_end = readme.find("\n## ", section + 1);
  std::istringstream lines(readme.substr(section, section_end - section));
  std::multiset<std::string> named;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("| `", 0) != 0) continue;
    const std::size_t end = line.find('`', 3);
    named.insert(line.substr(3, end - 3));
  }
  std::multiset<std::string> tools;
  for (const auto& tool : tools::tool_definitions()) tools.insert(std::string(tool.name));
  EXPECT_EQ(named, tools);
}

}  // namespace
}  // namespace tessor
