// The JSON reader: accepted texts with the values they give, and every message with its exact
// line and column.
#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace tessor::json {
namespace {

struct Row {
  std::string text;
  std::string expected;  // compact text of the value, or the error text
};

TEST(JsonReader, AcceptsValuesAndKeepsTheirForms) {
  const Row rows[] = {
      {"null", "null"},
      {" \t\r\ntrue\n", "true"},
      {"false", "false"},
      {"0", "0"},
      {"42", "42"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"1E+2", "100.0"},
      {"10000000000000000000000", "1e+22"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0.1e-320", "1e-321"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"123.456", "123.456"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", R"("a\"b\\c/d\b\f\n\r\t")"},
      {R"("\u00e9\u00E9é")", "\"\xC3\xA9\xC3\xA9\xC3\xA9\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\u0000\u001f\u007f")", "\"\\u0000\\u001f\x7f\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"([1, [2, [3]], {"x": []}])", R"([1,[2,[3]],{"x":[]}])"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"é":1,"z":2,"":3,"Z":4})", "{\"\":3,\"Z\":4,\"z\":2,\"\xC3\xA9\":1}"},
  };
  for (const Row& row : rows) {
    auto value = parse_value(row.text);
    ASSERT_TRUE(value.ok()) << row.text << " -> " << value.error();
    EXPECT_EQ(to_compact_text(value.value()), row.expected) << row.text;
  }
}

TEST(JsonReader, NumberFormsAreKept) {
  EXPECT_EQ(parse_value("7").value().kind(), Value::Kind::unsigned_integer);
  EXPECT_EQ(parse_value("-7").value().kind(), Value::Kind::signed_integer);
  EXPECT_EQ(parse_value("7.0").value().kind(), Value::Kind::floating);
  EXPECT_EQ(parse_value("-0").value().kind(), Value::Kind::floating);
  EXPECT_EQ(parse_value("1e0").value().kind(), Value::Kind::floating);
}

TEST(JsonReader, StringsMayHoldNul) {
  auto value = parse_value(R"("a\u0000b")");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value().as_string(), std::string("a\0b", 3));
}

TEST(JsonReader, ReportsEveryMessageWithItsPosition) {
  const Row rows[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\)", "EOF while parsing a string at line 1 column 2"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"txue", "expected ident at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"\xC2\xA0"
       "1",
       "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF"
       "1",
       "expected value at line 1 column 1"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\u12x4")", "invalid escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e999]", "number out of range at line 1 column 7"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83d\n")", "unexpected end of hex escape at line 1 column 9"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  for (const Row& row : rows) {
    auto value = parse_value(row.text);
    ASSERT_FALSE(value.ok()) << row.text;
    EXPECT_EQ(value.error(), row.expected) << row.text;
  }
}

TEST(JsonReader, NestingLimitIs127OpenLevels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_value(ok).ok());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto value = parse_value(deep);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_value(objects).error(), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, ReadsLargeStringsAndArrays) {
  std::string big(10 << 20, 'x');
  big[12345] = '\\';
  big.insert(12346, "n");
  auto value = parse_value("\"" + big + "\"");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value().as_string().size(), (10u << 20));
  EXPECT_EQ(value.value().as_string()[12345], '\n');

  std::string array = "[";
  for (int i = 0; i < 100000; ++i) array += std::to_string(i) + ",";
  array.back() = ']';
  auto parsed = parse_value(array);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed.value().as_array().size(), 100000u);
  EXPECT_EQ(parsed.value().as_array()[99999].as_unsigned(), 99999u);
}

// Past its first few thousand values the reader keeps them in further chunks; containers whose
// elements or members straddle two chunks, and failures that leave values in several chunks
// (strings that own memory, for the leak check), must give what a short text gives. The rows put
// the same tail at every offset around the first two chunk boundaries.
TEST(JsonReader, ContainersThatStraddleTheReadersChunksAreKept) {
  const std::string tail = R"({"c":1,"a":[2,3,{"z":4,"y":5}],"c":6},[7,[8,9]],10)";
  const std::string tail_read = R"({"a":[2,3,{"y":5,"z":4}],"c":6},[7,[8,9]],10)";
  const std::string long_string = "\"a string longer than fifteen bytes\"";
  for (std::size_t first : {std::size_t{4096}, std::size_t{8192}}) {
    for (std::size_t count = first - 8; count <= first + 8; ++count) {
      std::string prefix = "[";
      for (std::size_t i = 0; i < count; ++i) prefix += std::to_string(i) + ",";
      auto value = parse_value(prefix + tail + "]");
      ASSERT_TRUE(value.ok()) << count << ": " << value.error();
      EXPECT_EQ(to_compact_text(value.value()), prefix + tail_read + "]") << count;

      std::string strings = "[";
      for (std::size_t i = 0; i < count; ++i) strings += long_string + ",";
      auto failed = parse_value(strings + R"({"b":[1,2],"a":)" + long_string + ",]}]");
      ASSERT_FALSE(failed.ok()) << count;
      EXPECT_EQ(failed.error().substr(0, 20), "key must be a string") << count;
    }
  }
}

}  // namespace
}  // namespace tessor::json
