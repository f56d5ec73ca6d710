// The compact and pretty writers: number forms, escapes, member order and the pretty layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/reader.h"
#include "json/writer.h"

namespace tessor::json {
namespace {

TEST(JsonWriter, FloatForms) {
  const struct {
    double value;
    const char* text;
  } rows[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {123.456, "123.456"},
      {-123.456, "-123.456"},
      {0.1, "0.1"},
      {1e22, "1e+22"},
      {123456789012345.6, "123456789012345.6"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-2.5e-5, "-0.000025"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_compact_text(Value::floating(row.value)), row.text) << row.text;
  }
}

TEST(JsonWriter, IntegersAndLiterals) {
  EXPECT_EQ(to_compact_text(Value::unsigned_integer(18446744073709551615ull)),
            "18446744073709551615");
  EXPECT_EQ(to_compact_text(Value::integer(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(to_compact_text(Value::integer(5)), "5");
  EXPECT_EQ(to_compact_text(Value()), "null");
  EXPECT_EQ(to_compact_text(Value::boolean(true)), "true");
  EXPECT_EQ(to_compact_text(Value(Array{})), "[]");
  EXPECT_EQ(to_compact_text(Value(Object{})), "{}");
}

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  std::string text = "q\" b\\ s/ \b\f\n\r\t \x01\x1b\x1f \x7f \xC3\xA9 \xF0\x9F\x98\x80";
  text += std::string(1, '\0');
  EXPECT_EQ(to_compact_text(Value(text)),
            "\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t \\u0001\\u001b\\u001f \x7f \xC3\xA9 "
            "\xF0\x9F\x98\x80\\u0000\"");
  // Long clean runs around escapes exercise the block scan.
  std::string long_text(100, 'a');
  long_text[37] = '"';
  long_text[70] = '\x02';
  std::string expected = "\"" + std::string(37, 'a') + "\\\"" + std::string(32, 'a') + "\\u0002" +
                         std::string(29, 'a') + "\"";
  EXPECT_EQ(to_compact_text(Value(long_text)), expected);
}

TEST(JsonWriter, ObjectsAreSortedByBytesWhateverTheInsertionOrder) {
  Object object;
  object.insert("b", Value::integer(1));
  object.insert("a", Value::integer(2));
  object.insert("\xC3\xA9", Value::integer(3));
  object.insert("ab", Value::integer(4));
  object.insert("b", Value::integer(5));  // replaces
  EXPECT_EQ(to_compact_text(Value(std::move(object))), "{\"a\":2,\"ab\":4,\"b\":5,\"\xC3\xA9\":3}");
}

TEST(JsonWriter, PrettyLayout) {
  auto value = parse_value(R"({"b":[1,"x"],"a":{},"c":null})");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(to_pretty_text(value.value()),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"c\": null\n}");
  EXPECT_EQ(to_pretty_text(Value("a\nb")), "\"a\\nb\"");
  EXPECT_EQ(to_pretty_text(Value()), "null");
  EXPECT_EQ(to_pretty_text(Value(Array{})), "[]");
  auto nested = parse_value(R"([[{"k":[true]}],[]])");
  EXPECT_EQ(to_pretty_text(nested.value()),
            "[\n  [\n    {\n      \"k\": [\n        true\n      ]\n    }\n  ],\n  []\n]");
}

// A tool result's pretty text is written straight inside a string literal, and its size worked
// out beforehand without writing it: both must match the pretty text escaped as a string, byte
// for byte, or a reply could change on the wire or slip past the bound on response text.
TEST(JsonWriter, PrettyTextInsideALiteral) {
  const std::string rows[] = {
      "null",
      "true",
      "false",
      "0",
      "18446744073709551615",
      "-9223372036854775808",
      "[9,10,99,100,-1,-9,-10,-99,-100,9999999999999999999,10000000000000000000]",
      "1e15",
      "-2.5e-5",
      "5e-324",
      "\"\"",
      "\"plain\"",
      R"(["\u0000\u001f\u007f \b\f\n\r\t", "\"q\" \\"])",
      "\"caf\\u00e9 \\ud83d\\ude00\"",
      "[]",
      "{}",
      "[[]]",
      "[{}]",
      "[1,[2,[3,[]]],{}]",
      R"({"b":true,"a":"x","\"q":{"n\n":[null,false,1.5]}})",
      std::string(126, '[') + "0,0,0" + std::string(126, ']'),
      std::string(60, '[') + R"({"k":[1,{"\t":"\u0001"}]})" + std::string(60, ']'),
  };
  for (const std::string& row : rows) {
    auto value = parse_value(row);
    ASSERT_TRUE(value.ok()) << row << ": " << value.error();
    std::string literal;
    append_string_literal(literal, to_pretty_text(value.value()));
    std::string written_in_place = "prefix";
    append_pretty_text_literal(written_in_place, value.value());
    EXPECT_EQ(written_in_place, "prefix" + literal.substr(1, literal.size() - 2)) << row;
    EXPECT_EQ(pretty_text_literal_size(value.value()), literal.size() - 2) << row;
    EXPECT_GE(pretty_text_literal_size_bound(value.value()), literal.size() - 2) << row;
    EXPECT_EQ(string_literal_size(to_pretty_text(value.value())), literal.size()) << row;
  }
}

TEST(JsonWriter, TextsReadBackToEqualValues) {
  const char* texts[] = {
      R"({"a":[1,-2,3.5,"x\u0001",null,true,{"z":{}}],"b":1e300,"c":"\ud83d\ude00"})",
      R"([0.1,0.2,0.30000000000000004,5e-324,-0.0,18446744073709551615])",
  };
  for (const char* text : texts) {
    auto value = parse_value(text);
    ASSERT_TRUE(value.ok()) << text;
    auto compact = parse_value(to_compact_text(value.value()));
    auto pretty = parse_value(to_pretty_text(value.value()));
    ASSERT_TRUE(compact.ok() && pretty.ok()) << text;
    EXPECT_EQ(compact.value(), value.value()) << text;
    EXPECT_EQ(pretty.value(), value.value()) << text;
    EXPECT_EQ(to_compact_text(compact.value()), to_compact_text(value.value())) << text;
  }
}

}  // namespace
}  // namespace tessor::json

namespace tessor::json {
namespace {

// A value taking over one of its own children must take the child out before the old content
// is destroyed (the child lives inside it).
TEST(JsonValue, MovingAChildIntoItsParent) {
  auto parsed = parse_value(R"([{"a":["a string longer than fifteen bytes"]},2])");
  ASSERT_TRUE(parsed.ok());
  Value v = std::move(parsed).value();
  v = std::move(v.as_array()[0]);
  Value* a = v.as_object().find("a");
  ASSERT_NE(a, nullptr);
  *a = std::move(a->as_array()[0]);
  EXPECT_EQ(to_compact_text(v), R"({"a":"a string longer than fifteen bytes"})");
}

}  // namespace
}  // namespace tessor::json
