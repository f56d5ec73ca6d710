// The reader against a public JSON conformance suite: every y_ text is accepted (and survives
// writing and reading back), every n_ text is refused (by both readers, with the same text), every
// i_ text is read either way without harm. Input reaches the reader only after a UTF-8 check (the
// line loop ends at a line that is not UTF-8), yet the suite's n_ texts that are not UTF-8 all hold
// a syntax fault as well, so the reader is held to refusing them too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "json/reader.h"
#include "json/rpc.h"
#include "json/writer.h"

namespace tessor::json {
namespace {

struct SuiteFile {
  std::string name;
  std::string bytes;
};

std::vector<SuiteFile> suite_files(char kind) {
  std::vector<SuiteFile> files;
  const std::filesystem::path folder = std::filesystem::path(TESSOR_TEST_DATA_DIR) / "jsontestsuite";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    if (name.size() < 7 || name[0] != kind || name[1] != '_' || !name.ends_with(".json")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files.push_back({name, std::string(std::istreambuf_iterator<char>(in), {})});
  }
  std::sort(files.begin(), files.end(),
            [](const SuiteFile& a, const SuiteFile& b) { return a.name < b.name; });
  return files;
}

TEST(JsonConformance, AcceptsEveryValidText) {
  const auto files = suite_files('y');
  ASSERT_FALSE(files.empty()) << "no y_ files under " << TESSOR_TEST_DATA_DIR << "/jsontestsuite";
  for (const SuiteFile& file : files) {
    EXPECT_TRUE(is_valid_utf8(file.bytes)) << file.name;
    auto value = parse_value(file.bytes);
    if (!value.ok()) {
      ADD_FAILURE() << file.name << ": " << value.error();
      continue;
    }
    std::string compact = to_compact_text(value.value().root());
    auto again = parse_value(compact);
    ASSERT_TRUE(again.ok()) << file.name << ": " << compact;
    EXPECT_EQ(again.value().root(), value.value().root()) << file.name;
    EXPECT_EQ(to_compact_text(again.value().root()), compact) << file.name;
    auto in_place = parse_value_in_place(file.bytes);
    ASSERT_TRUE(in_place.ok()) << file.name << ": " << in_place.error();
    EXPECT_EQ(in_place.value().root(), value.value().root()) << file.name;
  }
}

TEST(JsonConformance, RefusesEveryInvalidText) {
  const auto files = suite_files('n');
  ASSERT_FALSE(files.empty()) << "no n_ files under " << TESSOR_TEST_DATA_DIR << "/jsontestsuite";
  for (const SuiteFile& file : files) {
    auto value = parse_value(file.bytes);
    EXPECT_FALSE(value.ok()) << file.name << " was read as "
                             << to_compact_text(value.value().root());
    auto in_place = parse_value_in_place(file.bytes);
    ASSERT_FALSE(in_place.ok()) << file.name;
    if (!value.ok()) {
      EXPECT_EQ(in_place.error(), value.error()) << file.name;
    }
  }
}

// Implementation-defined texts: either outcome, but an error is positioned and a value
// survives writing; the request decoder reads them too, without harm.
TEST(JsonConformance, ReadsImplementationDefinedTextsEitherWay) {
  const auto files = suite_files('i');
  ASSERT_FALSE(files.empty()) << "no i_ files under " << TESSOR_TEST_DATA_DIR << "/jsontestsuite";
  for (const SuiteFile& file : files) {
    auto value = parse_value(file.bytes);
    if (value.ok()) {
      auto again = parse_value(to_compact_text(value.value().root()));
      ASSERT_TRUE(again.ok()) << file.name;
      EXPECT_EQ(again.value().root(), value.value().root()) << file.name;
    } else {
      EXPECT_NE(value.error().find(" at line "), std::string::npos)
          << file.name << ": " << value.error();
    }
    (void)parse_request(file.bytes).ok();
  }
}

}  // namespace
}  // namespace tessor::json
