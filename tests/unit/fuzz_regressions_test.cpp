// Inputs that the fuzz targets once broke, kept as plain tests (the raw inputs are in
// fuzz/regressions/). Each row would fail again if its fault came back.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "backend/port_discovery.h"
#include "base/utf8.h"

namespace tessor {
namespace {

// A UTF-8 sequence cut short at either end of the text used to be decoded with the bytes that
// follow the text in memory: a read past the end, or (as below, where those bytes complete
// U+3000) a cut sequence taken for white space and trimmed away, even past the text's start.
TEST(FuzzRegressions, TrimDoesNotReadPastTheText) {
  // The buffers hold the rest of U+3000 (E3 80 80) just after the view's last byte.
  const std::string trailing = "80\xE3\x80\x80";
  const std::string leading = "\xE3\x80\x80";
  struct Row {
    const char* name;
    std::string_view text;
    std::string_view trimmed;
  };
  const Row rows[] = {
      {"cut sequence at the end", std::string_view(trailing).substr(0, 4), "80\xE3\x80"},
      {"text that is only a cut sequence", std::string_view(leading).substr(0, 2), "\xE3\x80"},
      {"lone lead byte", std::string_view(leading).substr(0, 1), "\xE3"},
      {"whole U+3000 is still trimmed", trailing, "80"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(trim_unicode_white_space(row.text), row.trimmed) << row.name;
  }
}

TEST(FuzzRegressions, PortTextEndingInACutSequenceIsRefused) {
  const std::string found_by_fuzzer = "00\xC2";  // fuzz/regressions/fuzz_parse_port/
  auto port = backend::parse_port(found_by_fuzzer);
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error(), "invalid digit found in string");

  const std::string buffer = "80\xE3\x80\x80";
  auto cut = backend::parse_port(std::string_view(buffer).substr(0, 4));
  ASSERT_FALSE(cut.ok()) << "a cut sequence is not white space";
  EXPECT_EQ(cut.error(), "invalid digit found in string");
}

}  // namespace
}  // namespace tessor
