// Strings long enough that the reader and the writers size them before building them (a 10 MiB
// tool reply is one): what is read and written must be exactly what the same text gives in a
// short string, wherever the escapes, quotation marks and backslash runs fall.
#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace tessor::json {
namespace {

// At least the size from which strings are measured first.
constexpr std::size_t long_size = 64 * 1024;

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct Row {
  const char* name;
  std::string body;     // between the quotation marks, as read
  std::string text;     // the string's value
  std::string written;  // between the quotation marks, as written; empty: the same as `body`
};

TEST(JsonLongString, ReadAndWrittenExactly) {
  const std::string just_short(long_size - 1, 'a');
  const std::string run(long_size, 'b');
  const Row rows[] = {
      {"plain", run + run, run + run, ""},
      {"escape across the size", just_short + "\\n" + "cd", just_short + "\ncd", ""},
      {"escaped quotation mark after an odd backslash run", run + "\\\\\\\"x", run + "\\\"x", ""},
      {"string ends after an even backslash run", run + "\\\\\\\\", run + "\\\\", ""},
      {"quotation marks and backslashes throughout", repeated("\\\"q\\\\", 30000),
       repeated("\"q\\", 30000), ""},
      {"every short escape", run + "\\b\\t\\n\\f\\r", run + "\b\t\n\f\r", ""},
      {"control characters as \\u escapes", run + "\\u0001\\u001f", run + "\x01\x1f", ""},
      {"\\u escapes decoded to UTF-8", run + "\\u00e9\\ud83d\\ude00\\/",
       run + "\xC3\xA9\xF0\x9F\x98\x80/", run + "\xC3\xA9\xF0\x9F\x98\x80/"},
      {"many short \\u escapes", repeated("\\u00e9", 40000), repeated("\xC3\xA9", 40000),
       repeated("\xC3\xA9", 40000)},
      {"raw UTF-8", repeated("\xE2\x82\xAC\\n", 30000), repeated("\xE2\x82\xAC\n", 30000), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string literal = "\"" + row.body + "\"";
    const std::string written = "\"" + (row.written.empty() ? row.body : row.written) + "\"";

    auto value = parse_value(literal);
    ASSERT_TRUE(value.ok()) << value.error();
    const Value& string = value.value().root();
    ASSERT_TRUE(string.is_string());
    // Compared without printing: a failure would fill the screen.
    EXPECT_TRUE(string.as_string() == row.text);
    EXPECT_TRUE(to_compact_text(string) == written);
    EXPECT_TRUE(to_pretty_text(string) == written);
    auto in_place = parse_value_in_place(literal);
    ASSERT_TRUE(in_place.ok()) << in_place.error();
    EXPECT_TRUE(in_place.value().root() == string);

    // The same text in a member name, between two other members in name order.
    const std::string object_text = "{\"~\":3,\"m" + row.body + "\":2,\"a\":1}";
    auto object = parse_value(object_text);
    ASSERT_TRUE(object.ok()) << object.error();
    const Value* member = get_member(object.value().root(), "m" + row.text);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(to_compact_text(*member), "2");
    EXPECT_TRUE(to_compact_text(object.value().root()) ==
                "{\"a\":1,\"m" + written.substr(1) + ":2,\"~\":3}");
    auto object_in_place = parse_value_in_place(object_text);
    ASSERT_TRUE(object_in_place.ok()) << object_in_place.error();
    EXPECT_TRUE(object_in_place.value().root() == object.value().root());
  }
}

// The column in "... at line 1 column N".
std::size_t column_of(const std::string& message) {
  auto at = message.rfind(" column ");
  return at == std::string::npos ? 0 : std::stoul(message.substr(at + 8));
}

TEST(JsonLongString, FailuresNameTheSamePlaceAsInAShortString) {
  // Each ending follows a long run and then a short one; the long text's failure must be the
  // short text's, with the column moved on by the run.
  const std::string run(long_size, 'b');
  const struct {
    const char* name;
    std::string ending;
  } rows[] = {
      {"no closing quotation mark", "x\\ny"},
      {"ends inside an escape", "x\\"},
      {"ends after an escaped quotation mark", "x\\\""},
      {"control character", "x\\n\x01\""},
      {"invalid escape", "x\\q\""},
      {"lone surrogate", "x\\ude00\""},
      {"cut hex escape", "x\\u12"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto short_result = parse_value("\"" + row.ending);
    auto long_result = parse_value("\"" + run + row.ending);
    auto long_in_place = parse_value_in_place("\"" + run + row.ending);
    ASSERT_FALSE(short_result.ok());
    ASSERT_FALSE(long_result.ok());
    ASSERT_FALSE(long_in_place.ok());
    EXPECT_EQ(long_in_place.error(), long_result.error());
    const std::string& short_error = short_result.error();
    std::string expected = short_error.substr(0, short_error.rfind(" column ")) + " column " +
                           std::to_string(column_of(short_error) + run.size());
    EXPECT_EQ(long_result.error(), expected);
  }
}

}  // namespace
}  // namespace tessor::json
