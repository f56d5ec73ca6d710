// The JSON reader: accepted texts with the values they give, and every message with its exact
// line and column, from both entry points (the text copied, or kept and viewed in place).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"

namespace tessor::json {
namespace {

struct Row {
  std::string text;
  std::string expected;  // compact text of the value, or the error text
};

// Both readers, each given its own copy of the text.
struct Reader {
  const char* name;
  Result<Document> (*read)(std::string_view text);
};
const Reader readers[] = {
    {"parse_value", [](std::string_view text) { return parse_value(text); }},
    {"parse_value_in_place",
     [](std::string_view text) { return parse_value_in_place(std::string(text)); }},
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
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    for (const Row& row : rows) {
      auto value = reader.read(row.text);
      ASSERT_TRUE(value.ok()) << row.text << " -> " << value.error();
      EXPECT_EQ(to_compact_text(value.value().root()), row.expected) << row.text;
    }
  }
}

TEST(JsonReader, NumberFormsAreKept) {
  EXPECT_EQ(parse_value("7").value().root().kind(), Value::Kind::unsigned_integer);
  EXPECT_EQ(parse_value("-7").value().root().kind(), Value::Kind::signed_integer);
  EXPECT_EQ(parse_value("7.0").value().root().kind(), Value::Kind::floating);
  EXPECT_EQ(parse_value("-0").value().root().kind(), Value::Kind::floating);
  EXPECT_EQ(parse_value("1e0").value().root().kind(), Value::Kind::floating);
}

// The reader marks the strings, and the objects' names, that hold no byte the writers escape, so
// their sizes are known without a scan: an escape that gives such a byte leaves the mark off,
// any other escape keeps it. Objects inside an object have names of their own.
TEST(JsonReader, MarksTextsThatNeedNoEscape) {
  const struct {
    const char* text;
    bool plain;
  } strings[] = {
      {R"("")", true},
      {R"("abc")", true},
      {"\"caf\xC3\xA9 \x7F\"", true},
      {R"("caf\u00e9 \ud83d\ude00 \u0020 \u007f")", true},
      {R"("a\/b")", true},
      {R"("a\nb")", false},
      {R"("\t")", false},
      {R"("\b\f\r")", false},
      {R"("\"")", false},
      {R"("\\")", false},
      {R"("\u0022")", false},
      {R"("\u005c")", false},
      {R"("\u001f")", false},
      {R"("\u0000")", false},
      {R"("\u00e9\u000a")", false},
  };
  for (const Reader& reader : readers) {
    for (const auto& row : strings) {
      auto parsed = reader.read(row.text);
      ASSERT_TRUE(parsed.ok()) << reader.name << " " << row.text;
      EXPECT_EQ(parsed.value().root().is_plain_string(), row.plain)
          << reader.name << " " << row.text;
      EXPECT_EQ(parsed.value().copy().root().is_plain_string(), row.plain) << row.text;
    }
    auto parsed = reader.read(
        R"({"a":{"b\n":["\t",{"c":"d"}],"e":1},"f":{},"g\u00e9":[{"h":2,"h":3}],"i\"":{"j":0}})");
    ASSERT_TRUE(parsed.ok()) << reader.name;
    const Value& root = parsed.value().root();
    const Value* a = get_member(root, "a");
    const Value* inner = &a->as_object().find("b\n")->as_array()[1];
    const Value* i = get_member(root, "i\"");
    ASSERT_TRUE(a != nullptr && i != nullptr);
    EXPECT_FALSE(root.has_plain_names()) << reader.name;
    EXPECT_FALSE(a->has_plain_names()) << reader.name;
    EXPECT_FALSE(a->as_object().find("b\n")->as_array()[0].is_plain_string()) << reader.name;
    EXPECT_TRUE(inner->has_plain_names()) << reader.name;
    EXPECT_TRUE(get_member(*inner, "c")->is_plain_string()) << reader.name;
    EXPECT_TRUE(get_member(root, "f")->has_plain_names()) << reader.name;
    EXPECT_TRUE(get_member(root, "g\xC3\xA9")->as_array()[0].has_plain_names()) << reader.name;
    EXPECT_TRUE(i->has_plain_names()) << reader.name;
    // A copy keeps the marks.
    Document copy = parsed.value().copy();
    EXPECT_FALSE(copy.root().has_plain_names()) << reader.name;
    EXPECT_TRUE(get_member(copy.root(), "f")->has_plain_names()) << reader.name;
    auto outer = reader.read(R"({"p":{"q\n":{"s":1}},"r":[{"t\t":2},{"u":3}]})");
    ASSERT_TRUE(outer.ok()) << reader.name;
    EXPECT_TRUE(outer.value().root().has_plain_names()) << reader.name;
    const Value* p = get_member(outer.value().root(), "p");
    EXPECT_FALSE(p->has_plain_names()) << reader.name;
    EXPECT_TRUE(get_member(*p, "q\n")->has_plain_names()) << reader.name;
    ArrayView r = get_member(outer.value().root(), "r")->as_array();
    EXPECT_FALSE(r[0].has_plain_names()) << reader.name;
    EXPECT_TRUE(r[1].has_plain_names()) << reader.name;
    // Objects built otherwise are not marked, nor their strings.
    Document built;
    EXPECT_FALSE(built.object({{"k", built.string("v")}}).has_plain_names());
    EXPECT_FALSE(built.string("v").is_plain_string());
  }
}

TEST(JsonReader, StringsMayHoldNul) {
  for (const Reader& reader : readers) {
    auto value = reader.read(R"("a\u0000b")");
    ASSERT_TRUE(value.ok()) << reader.name;
    EXPECT_EQ(value.value().root().as_string(), std::string("a\0b", 3)) << reader.name;
  }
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
      // Positions after escaped strings count the text as it came, also where the in-place
      // reader has decoded the strings before them.
      {R"(["\n\u00e9\ud83d\ude00", x])", "expected value at line 1 column 26"},
      {"[\"a\\tb\",\n  \"\\u0041\\\\\" 1]", "expected `,` or `]` at line 2 column 14"},
      {R"({"\u0041\n":1 "b":2})", "expected `,` or `}` at line 1 column 15"},
      {R"({"a\"b":"c\/d","e\\":[1,]})", "trailing comma at line 1 column 25"},
      {R"(["\"\"\"\"", "\ud83d"])", "unexpected end of hex escape at line 1 column 21"},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    for (const Row& row : rows) {
      auto value = reader.read(row.text);
      ASSERT_FALSE(value.ok()) << row.text;
      EXPECT_EQ(value.error(), row.expected) << row.text;
    }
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
  // 10 MiB once decoded, with one escape.
  std::string literal(1, '"');
  literal.append(12345, 'x').append("\\n").append((10 << 20) - 12346, 'x');
  literal += '"';
  for (const Reader& reader : readers) {
    auto value = reader.read(literal);
    ASSERT_TRUE(value.ok()) << reader.name;
    EXPECT_EQ(value.value().root().as_string().size(), (10u << 20)) << reader.name;
    EXPECT_EQ(value.value().root().as_string()[12345], '\n') << reader.name;
  }

  std::string array = "[";
  for (int i = 0; i < 100000; ++i) array += std::to_string(i) + ",";
  array.back() = ']';
  auto parsed = parse_value(array);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed.value().root().as_array().size(), 100000u);
  EXPECT_EQ(parsed.value().root().as_array()[99999].as_unsigned(), 99999u);
}

// Read in place, a string is a view of the text the document keeps, decoded where it stands when
// it holds escapes: a long reply body is held once, not twice.
TEST(JsonReader, InPlaceStringsViewTheKeptText) {
  std::string text = "[\"" + std::string(1 << 20, 'x') + "\",\"a\\nb\"]";
  const char* buffer = text.data();
  const char* buffer_end = buffer + text.size();
  auto value = parse_value_in_place(std::move(text));
  ASSERT_TRUE(value.ok()) << value.error();
  ArrayView strings = value.value().root().as_array();
  ASSERT_EQ(strings.size(), 2u);
  EXPECT_EQ(strings[0].as_string().data(), buffer + 2);
  EXPECT_EQ(strings[0].as_string().size(), std::size_t{1} << 20);
  EXPECT_EQ(strings[1].as_string(), "a\nb");
  const char* decoded = strings[1].as_string().data();
  EXPECT_TRUE(decoded > buffer && decoded < buffer_end);

  // Moving the document keeps the views.
  Document moved = std::move(value).value();
  EXPECT_EQ(moved.root().as_array()[0].as_string().data(), buffer + 2);
}

// The reader keeps finished values on a buffer that grows as it fills, and a long array takes
// that buffer over as its own storage instead of being copied out of it; values read before the
// long array (below it on the buffer) and after it must keep their places. Containers whose
// values cross the growth sizes and the size where the take-over starts must give what a short
// text gives, at the top level and nested under other values, and a failure after many values
// (some of them in taken-over storage) must give everything back, for the leak check.
TEST(JsonReader, ContainersAroundTheReadersBufferSizesAreKept) {
  const std::string tail = R"({"c":1,"a":[2,3,{"z":4,"y":5}],"c":6},[7,[8,9]],10)";
  const std::string tail_read = R"({"a":[2,3,{"y":5,"z":4}],"c":6},[7,[8,9]],10)";
  const std::string long_string = "\"a string longer than fifteen bytes\"";
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    for (std::size_t size : {std::size_t{256}, std::size_t{512}, std::size_t{1} << 16}) {
      // `run` holds the numbers 0 to count - 1, `strings` as many long strings.
      std::string run;
      std::string strings;
      for (std::size_t i = 0; i < size - 4; ++i) {
        run += std::to_string(i) + ",";
        strings += long_string + ",";
      }
      for (std::size_t count = size - 4; count <= size + 4; ++count) {
        // At the top level, then nested after a few values with more values after it.
        std::string flat = "[" + run + tail + "]";
        auto value = reader.read(flat);
        ASSERT_TRUE(value.ok()) << count << ": " << value.error();
        EXPECT_TRUE(to_compact_text(value.value().root()) == "[" + run + tail_read + "]") << count;

        std::string nested_read = R"([1,"b",{"k":[)" + run + tail_read + "]}," + tail_read + "]";
        std::string nested = R"([1,"b",{"k":[)" + run + tail + "]}," + tail + "]";
        auto inner = reader.read(nested);
        ASSERT_TRUE(inner.ok()) << count << ": " << inner.error();
        EXPECT_TRUE(to_compact_text(inner.value().root()) == nested_read) << count;
        EXPECT_EQ(inner.value().root().as_array()[2].as_object()[0].value.as_array().size(),
                  count + 3)
            << count;

        auto failed = reader.read("[" + long_string + ",[" + strings + R"(1],{"b":[1,2],"a":)" +
                                  long_string + ",]}]");
        ASSERT_FALSE(failed.ok()) << count;
        EXPECT_EQ(failed.error().substr(0, 20), "key must be a string") << count;

        run += std::to_string(count) + ",";
        strings += long_string + ",";
      }
    }
  }
}

}  // namespace
}  // namespace tessor::json
