// Request decoding (object and array forms, member kinds, duplicates, skipped members) and the
// response record's fixed layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/rpc.h"
#include "json/writer.h"

namespace tessor::json {
namespace {

// Feeds request lines to parse_request and builds response records, comparing both with exact
// text. The two request tables share one row type: an accepted row is compared through a one-line
// summary of the decoded request, a rejected row through the error text with its position. The
// response half uses error_response as the reference that the size calculation and the
// length-limited form must agree with. The result forms are held to a line spelled out in the
// test. Documents declared in a test hold the storage behind the values built from them, so they
// stay in scope until the text is compared.
struct Row {
  std::string line;
  std::string expected;  // "id|method|params" as compact texts, or the error text
};

// Joins the three decoded parts with bars. The id and params go through the writer, so object
// members come out sorted and strings quoted, while the method is the bare decoded text. An absent
// id or params and an explicit null both print as null, so the rows do not tell the two apart.
std::string summary(const JsonRpcRequest& request) {
  return to_compact_text(request.id) + "|" + request.method + "|" + to_compact_text(request.params);
}

// The version must be present as a string, but its content is not compared: "1.0" and "" both
// pass. An id may be any JSON value, and an integer beyond 64 bits becomes a float, hence 1e+22.
// The unknown member holding a lone surrogate and 1e999 passes because skipped strings and numbers
// are checked for form only. In the array form the order is version, id, method, params, and the
// last may be left off.
TEST(JsonRpcRequest, DecodesAcceptedForms) {
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       "null|notifications/initialized|null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"m","params":null})", "null|m|null"},
      {R"({"jsonrpc":"2.0","id":[1,{"b":2,"a":1}],"method":"m"})", R"([1,{"a":1,"b":2}]|m|null)"},
      {R"({"jsonrpc":"2.0","id":"x","method":"m","params":5})", R"("x"|m|5)"},
      {R"({"method":"m","params":"p","jsonrpc":"1.0","id":1.0})", R"(1.0|m|"p")"},
      {R"({"jsonrpc":"","id":1e2,"method":"m"})", "100.0|m|null"},
      {R"({"jsonrpc":"2.0","id":10000000000000000000000,"method":"m"})", "1e+22|m|null"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"m"})", "-0.0|m|null"},
      {R"({"jsonrpc":"2.0","id":42,"method":"tools\/call"})", "42|tools/call|null"},
      {R"({"jsonrpc":"2.0","extra":[1,{"deep":true}],"id":3,"method":"m"})", "3|m|null"},
      {R"({"jsonrpc":"2.0","extra":{"x":"\udead","n":1e999},"id":3,"method":"m"})", "3|m|null"},
      {" \t{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}\t \r", "1|m|null"},
      {R"(["2.0", 5, "tools/list"])", "5|tools/list|null"},
      {R"(["2.0", 5, "tools/call", {"name":"x"}])", R"(5|tools/call|{"name":"x"})"},
      {R"({"jsonrpc":"2.0","method":"m","id":{}})", "{}|m|null"},
  };
  for (const Row& row : rows) {
    auto request = parse_request(row.line);
    // Stops the test at the first refused row, because the next line reads the decoded value.
    ASSERT_TRUE(request.ok()) << row.line << " -> " << request.error();
    EXPECT_EQ(summary(request.value()), row.expected) << row.line;
  }
}

// Columns count bytes from 1 and depend on the kind of error. A wrong scalar is reported at its
// last byte, as null ending at column 15, but a wrong array or object at the byte before its
// opening bracket: in {"method":{}} style rows the brace is at 27 and the error says 26. A
// duplicate is reported at the end of the second name, before its value is read. The two-byte é
// takes two columns, which is how that string row ends at 39.
TEST(JsonRpcRequest, RejectsWithPositionedTexts) {
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","id":1})", "missing field `method` at line 1 column 24"},
      {R"({"id":1,"method":"m"})", "missing field `jsonrpc` at line 1 column 21"},
      {"not json", "expected ident at line 1 column 2"},
      {"hello", "expected value at line 1 column 1"},
      {"null", "invalid type: null, expected struct JsonRpcRequest at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct JsonRpcRequest at line 1 column 4"},
      {"-12", "invalid type: integer `-12`, expected struct JsonRpcRequest at line 1 column 3"},
      {"1.5",
       "invalid type: floating point `1.5`, expected struct JsonRpcRequest at line 1 column 3"},
      {R"("a\"\\	")",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {R"("q\"\\\t\r\n\u0000\u0001\u007f\u0085é")",
       "invalid type: string \"q\\\"\\\\\\t\\r\\n\\0\\u{1}\\u{7f}\\u{85}\xC3\xA9\", expected "
       "struct "
       "JsonRpcRequest at line 1 column 39"},
      {R"({"jsonrpc":2,"id":1,"method":"x"})",
       "invalid type: integer `2`, expected a string at line 1 column 12"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})",
       "invalid type: integer `5`, expected a string at line 1 column 34"},
      {R"({"jsonrpc":null,"method":"m"})",
       "invalid type: null, expected a string at line 1 column 15"},
      {R"({"jsonrpc": [1],"method":"m"})",
       "invalid type: sequence, expected a string at line 1 column 12"},
      {R"({"jsonrpc":"2.0","method":{}})",
       "invalid type: map, expected a string at line 1 column 26"},
      {R"([{"jsonrpc":"2.0","method":"m"}])",
       "invalid type: map, expected a string at line 1 column 1"},
      {"[]", "invalid length 0, expected struct JsonRpcRequest with 4 elements at line 1 column 2"},
      {R"(["2.0"])",
       "invalid length 1, expected struct JsonRpcRequest with 4 elements at line 1 column 7"},
      {R"(["2.0", 5])",
       "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 10"},
      {R"(["2.0",1,"m",null,5])", "trailing characters at line 1 column 19"},
      {R"(["2.0",1,"m",null,])", "trailing comma at line 1 column 19"},
      {R"(["2.0",1,"m",null x])", "trailing characters at line 1 column 19"},
      {R"(["2.0",1,"m",])", "trailing comma at line 1 column 14"},
      {R"(["2.0",1)", "EOF while parsing a list at line 1 column 8"},
      {R"({"jsonrpc":"2.0","id":1,"method":"x"} x)", "trailing characters at line 1 column 39"},
      {R"({"jsonrpc":"2.0","id":1,"method":"x"}{"jsonrpc":"2.0","id":2,"method":"x"})",
       "trailing characters at line 1 column 38"},
      {R"({"jsonrpc":"2.0","jsonrpc":"2.0"})", "duplicate field `jsonrpc` at line 1 column 26"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","id":1})",
       "duplicate field `id` at line 1 column 41"},
      {R"({"jsonrpc":"2.0","method":"m",})", "trailing comma at line 1 column 31"},
      {R"({"jsonrpc":"2.0","x":[1,2,}],"method":"m"})", "expected value at line 1 column 27"},
      {R"({"jsonrpc":"2.0","x":{"a" 1},"method":"m"})", "expected `:` at line 1 column 27"},
      {R"({"jsonrpc":"2.0","x":[1,],"method":"m"})", "trailing comma at line 1 column 25"},
      {R"({"jsonrpc":"2.0","x":"\q","method":"m"})", "invalid escape at line 1 column 24"},
      {R"({"jsonrpc":"2.0","x":[tru],"method":"m"})", "expected ident at line 1 column 26"},
      {R"({"jsonrpc":"2.0","x":01,"method":"m"})", "invalid number at line 1 column 23"},
      {R"({"jsonrpc":"2.0","x":{"a":1)", "EOF while parsing an object at line 1 column 27"},
      {R"({"jsonrpc":"2.0","x":[[)", "EOF while parsing a list at line 1 column 23"},
      {"\xC2\xA0{\"jsonrpc\":\"2.0\",\"method\":\"m\"}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const Row& row : rows) {
    auto request = parse_request(row.line);
    ASSERT_FALSE(request.ok()) << row.line;
    // Compares the whole text, so a change of wording or of position alone fails the row.
    EXPECT_EQ(request.error(), row.expected) << row.line;
  }
}

// The request object is itself one level. With 126 arrays in params the depth is 127 and passes;
// with 127 arrays it is 128 and is refused.
TEST(JsonRpcRequest, NestingLimitCountsTheRequestButNotSkippedMembers) {
  // Builds a request whose params are the given number of nested empty arrays, correctly closed,
  // so depth is the only thing that can make it fail.
  auto params = [](int depth) {
    return R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(parse_request(params(126)).ok());
  auto too_deep = parse_request(params(127));
  ASSERT_FALSE(too_deep.ok());
  // The text before the arrays is 39 bytes, so column 166 is 39 + 127: the opening bracket that
  // goes one level too deep.
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 166");

  // A skipped member may nest without limit, and is still checked for well-formedness.
  std::string deep(1'000'000, '[');
  std::string skipped =
      R"({"jsonrpc":"2.0","x":)" + deep + std::string(1'000'000, ']') + R"(,"method":"m"})";
  EXPECT_TRUE(parse_request(skipped).ok());
  // The brace arrives while a million arrays are still open. It follows 21 bytes of prefix and
  // 1,000,000 brackets, which puts the error at column 1000022.
  std::string unclosed = R"({"jsonrpc":"2.0","x":)" + deep + "}";
  EXPECT_EQ(parse_request(unclosed).error(), "expected value at line 1 column 1000022");
}

// The request's id and params live in its own document: neither the line they were read from nor
// the place the request was first held needs to outlive them.
TEST(JsonRpcRequest, OwnsItsIdAndParams) {
  // Declared outside the block so that it outlives both the line and the parse result it is moved
  // from.
  JsonRpcRequest kept;
  {
    // Texts this long do not fit the small inline buffer of common std::string implementations, so
    // a view kept by mistake would point into memory that is overwritten or released below.
    std::string line = R"({"jsonrpc":"2.0","id":"an id longer than fifteen bytes","method":"m",)"
                       R"("params":{"b":["a string longer than fifteen bytes"],"a":{"k":"v"}}})";
    auto request = parse_request(line);
    ASSERT_TRUE(request.ok()) << request.error();
    kept = std::move(request).value();
    // Overwrites the line at its old length, so a view still pointing into it would read x's
    // instead of the expected text.
    line.assign(line.size(), 'x');
  }
  // Member a comes before b although the input had them the other way round: params are held
  // sorted by name.
  EXPECT_EQ(
      summary(kept),
      R"("an id longer than fifteen bytes"|m|{"a":{"k":"v"},"b":["a string longer than fifteen bytes"]})");
}

// The record's own members keep a fixed order, with jsonrpc ahead of id, which sorting would
// reverse. Objects inside a result are still sorted: type is inserted before text below, yet text
// is written first.
TEST(ResponseRecord, FieldsInFixedOrder) {
  EXPECT_EQ(
      to_compact_text(error_response(Value(), parse_error_code,
                                     "Parse error: expected value at line 1 column 1")),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: expected value at line 1 column 1"}})");
  // Holds the storage for the strings, array and objects built below, so it has to stay alive
  // until the last comparison.
  Document document;
  ObjectBuilder item(document);
  item.insert("type", document.string("text"));
  item.insert("text", document.string("done"));
  ObjectBuilder result(document);
  result.insert("content", document.array({item.finish()}));
  EXPECT_EQ(to_compact_text(result_response(Value::integer(7), result.finish())),
            R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"done","type":"text"}]}})");
  EXPECT_EQ(to_compact_text(error_response(document.string("a\"b"), tool_failure_code, "x\ny")),
            R"({"jsonrpc":"2.0","id":"a\"b","error":{"code":-32000,"message":"x\ny"}})");
  EXPECT_EQ(to_compact_text(error_response(Value::integer(-3), method_not_found_code, "")),
            R"({"jsonrpc":"2.0","id":-3,"error":{"code":-32601,"message":""}})");
}

// The size of an error line is known before it is written, for every id and code, and a message
// with escapes.
TEST(ResponseRecord, ErrorSizeIsTheWrittenSize) {
  Document document;
  // One id for null, a negative integer, the largest unsigned integer, a float, a string with
  // escapes and an object, since the size of each kind is worked out differently.
  const Value ids[] = {Value(),
                       Value::integer(-3),
                       Value::unsigned_integer(18446744073709551615u),
                       Value::floating(-1.5e-300),
                       document.string("id \"quoted\" \xc3\xa9\x01"),
                       document.object({{"k", document.array({Value::integer(1)})}})};
  // The smallest code is written as a subtraction because 2147483648 does not fit a 32-bit int, so
  // negating that literal would give a wider type. At eleven characters it is also the longest
  // code text.
  const std::int32_t codes[] = {parse_error_code, method_not_found_code, tool_failure_code, 0,
                                2147483647,       -2147483647 - 1};
  // The last message mixes widths: tab, line feed, backslash and quotes take two bytes each when
  // written, \x1f takes six, and the é stays as its two raw bytes.
  const std::string_view messages[] = {"", "plain", "tab\t line\n \\ \"q\" \x1f caf\xc3\xa9"};
  for (const Value& id : ids) {
    for (std::int32_t code : codes) {
      for (std::string_view message : messages) {
        // The size is that of the line without its line feed; callers that add one must count it
        // themselves, as the limit test below does.
        EXPECT_EQ(error_response_size(id, code, message),
                  to_compact_text(error_response(id, code, message)).size())
            << to_compact_text(error_response(id, code, message));
      }
    }
  }
}

// An error whose line would pass the limit keeps as much of its message as fits, cut where a
// character ends: each row's line is within the limit, and one more character would not be.
TEST(ResponseRecord, ErrorWithinALimitCutsItsMessageAtACharacterBoundary) {
  Document document;
  const Value id = document.string("req-1");
  // With an empty message the line still holds the two quotes, so the room in the rows below
  // counts only the bytes between them.
  const std::string frame_only = to_compact_text(error_response(id, method_not_found_code, ""));
  const std::size_t frame = frame_only.size() + 1;  // the line feed too
  // The prefix is 18 bytes, so this message is 218. A room of 218 keeps it whole and 217 drops one
  // letter.
  const std::string ascii = "Method not found: " + std::string(200, 'm');
  // 18 + 100 + 4 = 122 bytes. With room for 121 the last é would be split, so it is dropped whole
  // and 120 bytes remain; with 119, both are dropped.
  const std::string two_byte = "Method not found: " + std::string(100, 'x') + "\xC3\xA9\xC3\xA9";
  const std::string four_byte = "Method not found: \xF0\x9F\x98\x80\xF0\x9F\x98\x80";
  // Written out, these four characters take 2, 6, 2 and 6 bytes. An escape is kept whole or not at
  // all: a room of 18 + 2 + 6 + 2 + 5 is one byte short of the last, so the first three stay.
  const std::string escaped = "Method not found: \"\x01\\\x1F";
  const struct {
    std::string message;
    std::size_t room;      // bytes of the message's literal that the limit leaves
    std::string expected;  // the message as written, cut
  } rows[] = {
      {ascii, 400, ascii},
      {ascii, 218, ascii},
      {ascii, 217, ascii.substr(0, 217)},
      {ascii, 0, ""},
      {two_byte, 18 + 100 + 4, two_byte},
      {two_byte, 18 + 100 + 3, two_byte.substr(0, 18 + 100 + 2)},
      {two_byte, 18 + 100 + 1, two_byte.substr(0, 18 + 100)},
      {four_byte, 18 + 7, four_byte.substr(0, 18 + 4)},
      {four_byte, 18 + 3, four_byte.substr(0, 18)},
      {escaped, 18 + 2 + 6 + 2 + 5, "Method not found: \"\x01\\"},
      {escaped, 18 + 2 + 6 + 1, "Method not found: \"\x01"},
      {escaped, 18 + 2 + 5, "Method not found: \""},
      {escaped, 18 + 1, "Method not found: "},
  };
  for (const auto& row : rows) {
    const std::size_t limit = frame + row.room;
    const std::string line =
        to_compact_text(error_response_within(id, method_not_found_code, row.message, limit));
    // The expected line comes from the unlimited form given the already cut message, so both a cut
    // that is too short and one that splits a character show up as a difference.
    EXPECT_EQ(line, to_compact_text(error_response(id, method_not_found_code, row.expected)))
        << row.room;
    EXPECT_LE(line.size() + 1, limit) << row.room;
  }
  // An id too long for any line within the limit leaves the message whole.
  EXPECT_EQ(to_compact_text(error_response_within(id, method_not_found_code, ascii, frame - 1)),
            to_compact_text(error_response(id, method_not_found_code, ascii)));
}

// A result goes out the same whichever way it is handed over: as a value, as compact text made
// once, or appended by the caller after the head.
TEST(ResponseRecord, EveryResultFormWritesTheSameLine) {
  // The texts are already in compact form with sorted names, because the expected line is glued
  // together from them while the first form is written anew from the parsed values.
  const struct {
    const char* id;
    const char* result;
  } rows[] = {
      {"null", "null"},
      {"7", R"({"content":[{"text":"done","type":"text"}]})"},
      {R"("a\"b\u0001")", "[]"},
      {"-0.0", R"("x\ny")"},
      {R"({"a":[1,{"b":null}],"z":1.5})", R"({"tools":[{"name":"n"}]})"},
      {"18446744073709551615", "-9223372036854775808"},
  };
  for (const auto& row : rows) {
    auto id = parse_value(row.id);
    auto result = parse_value(row.result);
    ASSERT_TRUE(id.ok() && result.ok()) << row.id << " " << row.result;
    const std::string expected =
        std::string(R"({"jsonrpc":"2.0","id":)") + row.id + R"(,"result":)" + row.result + "}";
    EXPECT_EQ(to_compact_text(result_response(id.value().root(), result.value().root())), expected);
    EXPECT_EQ(to_compact_text(result_response(id.value().root(), std::string_view(row.result))),
              expected);
    // The second argument is the size of the result that will follow, not its text.
    std::string head = result_response_head(id.value().root(), std::string_view(row.result).size());
    // Only the result is appended here. The closing brace must not be, as the finished line gets
    // it from the calls below.
    head += row.result;
    ResponseRecord written = written_result_response(std::move(head));
    // The copy is taken before the move on the next line, which may empty the record.
    EXPECT_EQ(to_compact_text(written), expected);
    EXPECT_EQ(to_compact_text(std::move(written)), expected);
  }
}

// A record whose text result is written as it goes out: its line is the head, the data's text
// as a string literal (the string itself, or the pretty text) and the tail.
TEST(ResponseRecord, TextResultIsWrittenBetweenHeadAndTail) {
  // A JSON string literal with two chunks of plain bytes followed by an escape, so the text
  // exceeds one chunk and still has something to escape near its end.
  std::string long_string(1, '"');
  long_string.append(2 * text_chunk_size, 'x').append(R"(\n")");
  const std::string rows[] = {R"("a\"b\n")", R"({"b":[1],"a":null})", "[]", long_string};
  // Closes, in order, the content item, the content array, the result and the record, so nothing
  // may be added after it.
  const std::string tail = R"(,"type":"text"}]}})";
  for (const std::string& row : rows) {
    SCOPED_TRACE(row.substr(0, 30));
    auto data = parse_value(row);
    ASSERT_TRUE(data.ok()) << data.error();
    // A size of 0 is passed although text follows, so the number does not bound what may be
    // appended.
    std::string expected = result_response_head(Value::integer(9), 0) + R"({"content":[{"text":)";
    const Value& root = data.value().root();
    // A string root contributes its own characters, and any other root its pretty text; either is
    // then escaped as one literal.
    append_string_literal(expected,
                          root.is_string() ? std::string(root.as_string()) : to_pretty_text(root));
    expected += tail;

    // The document moves into the record here, so the expected line, which reads it through root,
    // has to be complete by now.
    ResponseRecord record{result_response_head(Value::integer(9), 0) + R"({"content":[{"text":)",
                          TextResult{std::move(data).value(), tail}};
    // Compared inside EXPECT_TRUE so that a failure does not print both long lines.
    EXPECT_TRUE(to_compact_text(record) == expected);
    EXPECT_TRUE(to_compact_text(std::move(record)) == expected);
  }
}

}  // namespace
}  // namespace tessor::json
