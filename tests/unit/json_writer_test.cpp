// The compact and pretty writers: number forms, escapes, member order, the pretty layout and the
// text result's literal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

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
  Document document;
  EXPECT_EQ(to_compact_text(document.array({})), "[]");
  EXPECT_EQ(to_compact_text(document.object({})), "{}");
}

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  std::string text = "q\" b\\ s/ \b\f\n\r\t \x01\x1b\x1f \x7f \xC3\xA9 \xF0\x9F\x98\x80";
  text += std::string(1, '\0');
  Document document;
  EXPECT_EQ(to_compact_text(document.string(text)),
            "\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t \\u0001\\u001b\\u001f \x7f \xC3\xA9 "
            "\xF0\x9F\x98\x80\\u0000\"");
  // Long clean runs around escapes exercise the block scan.
  std::string long_text(100, 'a');
  long_text[37] = '"';
  long_text[70] = '\x02';
  std::string expected = "\"";
  expected.append(37, 'a').append("\\\"").append(32, 'a').append("\\u0002").append(29, 'a');
  expected.append("\"");
  EXPECT_EQ(to_compact_text(document.string(long_text)), expected);
}

TEST(JsonWriter, ObjectsAreSortedByBytesWhateverTheInsertionOrder) {
  Document document;
  ObjectBuilder object(document);
  object.insert("b", Value::integer(1));
  object.insert("a", Value::integer(2));
  object.insert("\xC3\xA9", Value::integer(3));
  object.insert("ab", Value::integer(4));
  object.insert("b", Value::integer(5));  // replaces
  EXPECT_EQ(to_compact_text(object.finish()), "{\"a\":2,\"ab\":4,\"b\":5,\"\xC3\xA9\":3}");
}

TEST(JsonWriter, PrettyLayout) {
  auto value = parse_value(R"({"b":[1,"x"],"a":{},"c":null})");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(to_pretty_text(value.value().root()),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"c\": null\n}");
  Document document;
  EXPECT_EQ(to_pretty_text(document.string("a\nb")), "\"a\\nb\"");
  EXPECT_EQ(to_pretty_text(Value()), "null");
  EXPECT_EQ(to_pretty_text(document.array({})), "[]");
  auto nested = parse_value(R"([[{"k":[true]}],[]])");
  EXPECT_EQ(to_pretty_text(nested.value().root()),
            "[\n  [\n    {\n      \"k\": [\n        true\n      ]\n    }\n  ],\n  []\n]");
}

// Indents are written one way while short and another once deep: every depth on both sides of
// the change must lay out the same, as built here level by level.
TEST(JsonWriter, PrettyLayoutAtEveryDepth) {
  for (std::size_t depth = 1; depth <= 40; ++depth) {
    std::string text = "0";
    std::string expected = "0";
    for (std::size_t level = depth; level-- > 0;) {
      std::string wrapped = "[";
      wrapped.append(text).append("]");
      text = std::move(wrapped);
      std::string laid_out = "[\n";
      laid_out.append(2 * (level + 1), ' ').append(expected).append("\n");
      laid_out.append(2 * level, ' ').append("]");
      expected = std::move(laid_out);
    }
    auto value = parse_value(text);
    ASSERT_TRUE(value.ok()) << depth;
    EXPECT_EQ(to_pretty_text(value.value().root()), expected) << "depth " << depth;
  }
}

// A tool result's pretty text is written straight inside a string literal, and its size worked
// out beforehand without writing it: both must match the pretty text escaped as a string, byte
// for byte, or a reply could change on the wire or slip past the bound on response lines. So must
// the sizes of a text result's literal and of a compact text (an image result's).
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
    auto parsed = parse_value(row);
    ASSERT_TRUE(parsed.ok()) << row << ": " << parsed.error();
    const Value& value = parsed.value().root();
    std::string literal;
    append_string_literal(literal, to_pretty_text(value));
    std::string written_in_place = "prefix";
    append_pretty_text_literal(written_in_place, value);
    EXPECT_EQ(written_in_place, "prefix" + literal.substr(1, literal.size() - 2)) << row;
    EXPECT_EQ(pretty_text_literal_size(value), literal.size() - 2) << row;
    EXPECT_GE(pretty_text_literal_size_bound(value), literal.size() - 2) << row;
    EXPECT_EQ(string_literal_size(to_pretty_text(value)), literal.size()) << row;

    std::string text_literal;
    append_text_literal(text_literal, value);
    EXPECT_EQ(text_literal_size(value), text_literal.size()) << row;
    EXPECT_GE(text_literal_size_bound(value), text_literal.size()) << row;
    const std::size_t compact_size = to_compact_text(value).size();
    EXPECT_EQ(compact_text_size(value), compact_size) << row;
    EXPECT_GE(compact_text_size_bound(value), compact_size) << row;
  }
}

// A tool's text result goes out as one string literal: the string itself when the data is one,
// otherwise the data's pretty text. Written with a drain, it is handed over in pieces of about
// text_chunk_size bytes as it is made (what was in the buffer before it first), and the pieces
// put together are the same bytes.
TEST(JsonWriter, TextLiteralWholeAndInPieces) {
  // String literals, as read: escapes throughout, and one long run without any.
  std::string long_text(1, '"');
  for (int i = 0; i < 60000; ++i) {
    long_text.append(R"(line \")").append(std::to_string(i)).append(R"(\"\t\\ caf\u00e9\n)");
  }
  long_text += '"';
  std::string long_run(1, '"');
  long_run.append(3 * text_chunk_size + 5, 'z').append(1, '"');
  std::string long_array = "[";
  for (int i = 0; i < 150000; ++i) long_array += R"({"k":")" + std::to_string(i) + R"(\n"},)";
  long_array.back() = ']';
  const std::string rows[] = {
      "null",
      "\"\"",
      R"("a \"quoted\" \u0001 line\n")",
      R"({"b":[1,"x\ty"],"a":{}})",
      long_text,
      long_run,
      long_array,
  };
  for (const std::string& row : rows) {
    SCOPED_TRACE(row.substr(0, 40));
    auto parsed = parse_value(row);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    const Value& value = parsed.value().root();
    std::string expected = "head";
    append_string_literal(
        expected, value.is_string() ? std::string(value.as_string()) : to_pretty_text(value));

    std::string whole = "head";
    append_text_literal(whole, value);
    EXPECT_TRUE(whole == expected) << whole.size() << " bytes, expected " << expected.size();

    std::string pieces;
    std::size_t largest = 0;
    TextDrain drain = [&](std::string& text) {
      EXPECT_GE(text.size(), text_chunk_size);
      largest = std::max(largest, text.size());
      pieces += text;
      text.clear();
    };
    std::string out = "head";
    append_text_literal(out, value, &drain);
    EXPECT_TRUE(pieces + out == expected) << pieces.size() << " + " << out.size();
    EXPECT_LT(out.size(), text_chunk_size);
    EXPECT_LT(largest, 2 * text_chunk_size);
    if (expected.size() > text_chunk_size) {
      EXPECT_FALSE(pieces.empty());
    }
  }
}

// Running out of memory while a text is written reaches the caller as std::bad_alloc wherever it
// happens, in the last hand-over too, which the writer makes as it finishes: the program used to
// end there, as from a destructor that may not throw.
TEST(JsonWriter, RunningOutOfMemoryWhileWritingReachesTheCaller) {
  std::string text(1, '"');
  for (int i = 0; i < 40000; ++i) text.append(R"(line \"caf\u00e9\"\n)");
  text += '"';
  auto parsed = parse_value(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const Value& value = parsed.value().root();
  std::size_t hand_overs = 0;
  TextDrain counting = [&](std::string& piece) {
    ++hand_overs;
    piece.clear();
  };
  std::string out;
  append_text_literal(out, value, &counting);
  ASSERT_GE(hand_overs, 2u);
  for (std::size_t failing = 1; failing <= hand_overs; ++failing) {
    std::size_t calls = 0;
    // Memory stays short from the failing hand-over on.
    TextDrain failing_drain = [&](std::string& piece) {
      if (++calls >= failing) throw std::bad_alloc();
      piece.clear();
    };
    out.clear();
    EXPECT_THROW(append_text_literal(out, value, &failing_drain), std::bad_alloc) << failing;
  }
}

TEST(JsonWriter, TextsReadBackToEqualValues) {
  const char* texts[] = {
      R"({"a":[1,-2,3.5,"x\u0001",null,true,{"z":{}}],"b":1e300,"c":"\ud83d\ude00"})",
      R"([0.1,0.2,0.30000000000000004,5e-324,-0.0,18446744073709551615])",
  };
  for (const char* text : texts) {
    auto parsed = parse_value(text);
    ASSERT_TRUE(parsed.ok()) << text;
    const Value& value = parsed.value().root();
    auto compact = parse_value(to_compact_text(value));
    auto pretty = parse_value(to_pretty_text(value));
    ASSERT_TRUE(compact.ok() && pretty.ok()) << text;
    EXPECT_EQ(compact.value().root(), value) << text;
    EXPECT_EQ(pretty.value().root(), value) << text;
    EXPECT_EQ(to_compact_text(compact.value().root()), to_compact_text(value)) << text;
  }
}

}  // namespace
}  // namespace tessor::json
