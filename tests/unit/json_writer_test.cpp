// The compact and pretty writers: number forms, escapes, member order, the pretty layout and the
// text result's literal.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>

#include "json/number_size.h"
#include "json/reader.h"
#include "json/scan.h"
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
      // Texts the reader marks as needing no escape, and those it does not.
      "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F \\u00e9 \\/\"",
      R"({"a\/b":"\u0020","c":{"d\u0001":"\u001f","e":"\u005c"},"f":{"g":"\u0022"}})",
      R"({"plain":{"inner\n":{"plain again":["\"",{"\\":"\/"}]}},"z":"\u00e9\n"})",
      "{\"\xC3\xA9\":\"\xE2\x82\xAC\",\"\\u007f\":[\"\\b\\f\\n\\r\\t\"]}",
      // Number forms: every layout, digits the reader can and cannot size exactly, and the
      // ends of the range.
      "[0.0,-0.0,-0,0e9,1e-400,-1e-400,5e-324,2.4703282292062328e-324,9.9e-324,1e-323]",
      "[1e15,1e16,9.99999999999999e15,999999999999999.9,1e-5,1e-6,0.00001234,1.5e-7,12.30]",
      "[1e23,9.999999999999999e22,1.7976931348623157e308,-2.2250738585072014e-308,1e308]",
      "[0.1,0.30000000000000004,123456789012345.6,1234567890123456.7,-1.2345678901234567e-300]",
      "[1.00000000000000000000001,100000000000000000000000.5,0.0000000000000000000000012,1E+2]",
      "[18446744073709551616,-9223372036854775809,99999999999999999999,-1.5e+0000000000002]",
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

    // The same value read in place, and its copy, keep the same marks and sizes.
    auto in_place = parse_value_in_place(row);
    ASSERT_TRUE(in_place.ok()) << row;
    for (const Document* other : {&in_place.value(), &parsed.value()}) {
      Document copy = other->copy();
      EXPECT_EQ(text_literal_size_bound(copy.root()), text_literal_size_bound(value)) << row;
      EXPECT_EQ(compact_text_size_bound(other->root()), compact_text_size_bound(value)) << row;
    }
  }
}

// Every string and name that the reader marks holds no byte that is escaped; the bound of a
// value whose every text is marked and whose every float's size the reader knew is its size.
bool marks_hold(const Value& value, bool& all_known) {
  auto plain = [](std::string_view text) {
    return find_string_special(text.data(), text.data() + text.size()) == text.data() + text.size();
  };
  switch (value.kind()) {
    case Value::Kind::string:
      all_known = all_known && value.is_plain_string();
      return !value.is_plain_string() || plain(value.as_string());
    case Value::Kind::floating:
      all_known = all_known && value.float_text_size_is_exact();
      return true;
    case Value::Kind::array:
      for (const Value& element : value.as_array()) {
        if (!marks_hold(element, all_known)) return false;
      }
      return true;
    case Value::Kind::object:
      for (const Member& member : value.as_object()) {
        all_known = all_known && value.has_plain_names();
        if (value.has_plain_names() && !plain(member.name)) return false;
        if (!marks_hold(member.value, all_known)) return false;
      }
      return true;
    default:
      return true;
  }
}

TEST(JsonWriter, BoundsAreExactWhereTheReaderKnewEveryText) {
  const struct {
    std::string text;
    bool exact;
  } rows[] = {
      {R"({"pid":12,"user":"deploy","cpu":12.5,"args":["--port","8001"],"on":true,"x":null})",
       true},
      {"{\"caf\xC3\xA9\":[\"\\u00e9\\/\",-0.0,1e-7,123456789012345,-4,0.00001]}", true},
      {R"([{},[],"",0.1,1e300])", true},
      {R"({"a":"x\ny"})", false},
      {R"({"a\t":"x"})", false},
      {R"([0.30000000000000004])", false},
      {R"([5e-324,1.5])", false},
  };
  for (const auto& row : rows) {
    auto parsed = parse_value(row.text);
    ASSERT_TRUE(parsed.ok()) << row.text;
    const Value& value = parsed.value().root();
    bool all_known = true;
    EXPECT_TRUE(marks_hold(value, all_known)) << row.text;
    EXPECT_EQ(all_known, row.exact) << row.text;
    std::string literal;
    append_text_literal(literal, value);
    if (row.exact) {
      EXPECT_EQ(text_literal_size_bound(value), literal.size()) << row.text;
      EXPECT_EQ(compact_text_size_bound(value), to_compact_text(value).size()) << row.text;
    } else {
      EXPECT_GE(text_literal_size_bound(value), literal.size()) << row.text;
    }
  }
}

TEST(JsonWriter, DigitCounts) {
  EXPECT_EQ(decimal_digit_count(0), 1u);
  std::uint64_t power = 1;
  for (std::size_t digits = 1; digits <= 20; ++digits) {
    EXPECT_EQ(decimal_digit_count(power), digits) << power;
    if (power > 1) {
      EXPECT_EQ(decimal_digit_count(power - 1), digits - 1) << power - 1;
    }
    EXPECT_EQ(decimal_digit_count(power + 1), digits) << power + 1;
    if (digits < 20) power *= 10;
  }
  EXPECT_EQ(decimal_digit_count(std::numeric_limits<std::uint64_t>::max()), 20u);
  for (std::uint64_t n : {7ull, 15ull, 16ull, 1023ull, 1024ull, 65535ull, 4294967296ull}) {
    EXPECT_EQ(decimal_digit_count(n), std::to_string(n).size()) << n;
  }
}

// The size the reader gives a float is that of its text exactly when it says so, never less, and
// never more than any float's: over every layout, texts of every digit count from 1 to 20, the
// shortest and longest forms of random floats, and subnormals. Floats made otherwise are held to
// the most any float takes.
TEST(JsonWriter, ReadFloatsKnowTheSizeOfTheirText) {
  std::mt19937_64 random(28);
  std::vector<std::string> texts;
  for (int i = 0; i < 60000; ++i) {
    std::string text;
    if (random() % 2) text += '-';
    const std::size_t integer_digits = random() % 21;
    if (integer_digits == 0) {
      text += '0';
    } else {
      text += static_cast<char>('1' + random() % 9);
      for (std::size_t d = 1; d < integer_digits; ++d)
        text += static_cast<char>('0' + random() % 10);
    }
    const std::size_t fraction_digits = random() % 21;
    if (fraction_digits > 0 || integer_digits == 0) {
      text += '.';
      for (std::size_t d = 0; d < std::max<std::size_t>(fraction_digits, 1); ++d) {
        // Zeros often, for leading and trailing zeros.
        text += random() % 3 == 0 ? '0' : static_cast<char>('0' + random() % 10);
      }
    }
    if (random() % 2)
      text.append("e").append(std::to_string(static_cast<int>(random() % 660) - 340));
    texts.push_back(std::move(text));
  }
  char buffer[64];
  for (int i = 0; i < 30000; ++i) {
    double d = 0;
    do {
      const std::uint64_t bits = random();
      std::memcpy(&d, &bits, sizeof d);
    } while (!std::isfinite(d));
    if (i % 3 == 0)
      d = std::ldexp(static_cast<double>(random() % 100000), -1074 + int(random() % 64));
    texts.emplace_back(buffer, std::to_chars(buffer, buffer + sizeof buffer, d).ptr);
    for (int precision : {15, 16, 17}) {
      texts.emplace_back(buffer, std::to_chars(buffer, buffer + sizeof buffer, d,
                                               std::chars_format::general, precision)
                                     .ptr);
    }
  }
  // The digits of a number as written, from the first that is not zero.
  auto significant_digits = [](std::string_view text) {
    std::size_t count = 0;
    for (char c : text.substr(0, text.find_first_of("eE"))) {
      if (c >= '1' && c <= '9') count += 1;
      if (c == '0' && count > 0) count += 1;
    }
    return count;
  };
  std::size_t exact = 0;
  for (const std::string& text : texts) {
    auto parsed = parse_value(text);
    if (!parsed.ok()) continue;  // out of range
    const Value& value = parsed.value().root();
    if (value.kind() != Value::Kind::floating) continue;
    // Written from the digits the reader kept, where it kept them: the same text as a float
    // that comes with none.
    const std::string text_written = to_compact_text(value);
    ASSERT_EQ(text_written, to_compact_text(Value::floating(value.as_floating()))) << text;
    const std::size_t written = text_written.size();
    ASSERT_LE(written, float_text_size_limit) << text;
    ASSERT_LE(value.float_text_size(), float_text_size_limit) << text;
    ASSERT_GE(compact_text_size_bound(value), written) << text;
    if (value.float_text_size() == 0) continue;  // more digits than the reader sizes
    // Up to 15 digits of a normal float are written back as they were read, and zeros as zero.
    const std::size_t digits = significant_digits(text);
    const bool known = digits == 0 || (digits <= 15 && std::fabs(value.as_floating()) >= 1e-307);
    ASSERT_EQ(value.float_text_size_is_exact(), known) << text;
    if (value.float_text_size_is_exact()) {
      exact += value.float_digits() != 0 ? 1 : 0;
      ASSERT_EQ(value.float_text_size(), written) << text;
    } else {
      ASSERT_GE(value.float_text_size(), written) << text;
    }
  }
  EXPECT_GT(exact, texts.size() / 10);

  for (double d : {-1.2345678901234567e-300, -0.000012345678901234567, -1.2345678901234567e-5,
                   -1.7976931348623157e308, -2.2250738585072014e-308, -1234567890123456.7,
                   -4.9406564584124654e-324}) {
    const Value value = Value::floating(d);
    const std::size_t written = to_compact_text(value).size();
    EXPECT_LE(written, float_text_size_limit) << d;
    EXPECT_EQ(value.float_text_size(), 0u) << d;
    EXPECT_GE(compact_text_size_bound(value), written) << d;
  }
  EXPECT_EQ(to_compact_text(Value::floating(-0.000012345678901234567)).size(),
            float_text_size_limit);
}

// The exact measure keeps the texts of the floats it had to write, and the writer takes them in
// turn: the same bytes as writing them anew, whole or in pieces. Nothing is kept for floats whose
// size the reader knew.
TEST(JsonWriter, KeptFloatTextsAreTheTextsWritten) {
  std::string many = "[";
  for (int i = 0; i < 40000; ++i) {
    many.append(std::to_string(i)).append(".3000000000000000").append(std::to_string(i % 10));
    many.append(",{\"k\":").append(std::to_string(i % 97)).append(".25},");
  }
  many += "1e-320]";
  const struct {
    std::string text;
    bool keeps;
  } rows[] = {
      {"1.5", false},
      {"0.30000000000000004", true},
      {R"({"b":[0.1,0.30000000000000004],"a":{"x":5e-324,"y":2.5},"c":1.7976931348623157e308})",
       true},
      {R"({"a":[1.5,-0.0,1e21],"b":"text"})", false},
      {many, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 40));
    auto parsed = parse_value(row.text);
    ASSERT_TRUE(parsed.ok());
    const Value& value = parsed.value().root();
    std::string expected = "head";
    append_text_literal(expected, value);
    FloatTexts floats;
    EXPECT_EQ(text_literal_size(value, &floats), expected.size() - 4);
    EXPECT_EQ(!floats.empty(), row.keeps);
    std::string whole = "head";
    append_text_literal(whole, value, nullptr, &floats);
    EXPECT_TRUE(whole == expected);
    std::string pieces;
    TextDrain drain = [&](std::string& text) {
      pieces += text;
      text.clear();
    };
    std::string out = "head";
    append_text_literal(out, value, &drain, &floats);
    EXPECT_TRUE(pieces + out == expected);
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
