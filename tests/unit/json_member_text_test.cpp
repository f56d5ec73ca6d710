// Finding a member's text in a request line as it stands there: both request forms, names with
// escapes, the last of two equal names, and values of every kind passed over on the way.
#include "json/member_text.h"

#include <gtest/gtest.h>

#include <string>

#include "json/rpc.h"

namespace tessor::json {
namespace {

TEST(RequestParamsMemberText, IsTheValueAsItStandsInTheLine) {
  const struct {
    std::string line;
    std::string expected;  // empty: not found
  } rows[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"_meta":{"progressToken":1E2}}})", "1E2"},
      {R"({"params":{"_meta":{"progressToken":-0}},"jsonrpc":"2.0","method":"m"})", "-0"},
      {R"(["2.0",1,"m",{"_meta":{"progressToken":"a\"b"}}])", R"("a\"b")"},
      {R"( [ "2.0" , 1 , "m" , { "_meta" : { "progressToken" : 5e-1 } } ] )", "5e-1"},
      {" {\t\"params\" :\r{ \"_meta\"\t: {\"progressToken\"\t:\"x\" } } "
       ",\"jsonrpc\":\"2.0\",\"method\":\"m\"}",
       R"("x")"},
      // Every kind of value before it is passed over, brackets inside strings too.
      {R"({"jsonrpc":"2.0","id":[1,{"a":"]}"}],"method":"m","params":{"arguments":{"s":"}{\\\"",)"
       R"("n":[1.5,-2,true,false,null,[[]],{}]},"_meta":{"x":{"progressToken":0},"progressToken":"t"}}})",
       R"("t")"},
      // The last of two equal names, decoded: the reader keeps that one.
      {R"({"jsonrpc":"2.0","method":"m","params":{"_meta":{"progressToken":1},"_meta":{"progressToken":2}}})",
       "2"},
      {R"({"jsonrpc":"2.0","method":"m","params":{"\u005Fmeta":{"progress\u0054oken":3,"progressToke\u006e":4}}})",
       "4"},
      {R"({"jsonrpc":"2.0","method":"m","params":{"_meta":{"progressToken":[1,2]}}})", "[1,2]"},
      // Near names are other names.
      {R"({"jsonrpc":"2.0","method":"m","params":{"_meta":{"progressTokens":1,"progresstoken":2}}})",
       ""},
      {R"({"jsonrpc":"2.0","method":"m","params":{"_meta":{"progressToke":1,"\u00e9":2}}})", ""},
      {R"({"jsonrpc":"2.0","method":"m","params":{"meta":{"progressToken":1}}})", ""},
      {R"({"jsonrpc":"2.0","method":"m","params":{"_meta":[{"progressToken":1}]}})", ""},
      {R"({"jsonrpc":"2.0","method":"m","params":{"_meta":"progressToken"}})", ""},
      {R"({"jsonrpc":"2.0","method":"m","params":[{"_meta":{"progressToken":1}}]})", ""},
      {R"({"jsonrpc":"2.0","method":"m","params":{"arguments":{"_meta":{"progressToken":1}}}})",
       ""},
      {R"({"jsonrpc":"2.0","method":"m"})", ""},
      {R"(["2.0",1,"m",null])", ""},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(parse_request(row.line).ok()) << row.line;
    EXPECT_EQ(request_params_member_text(row.line, {"_meta", "progressToken"}), row.expected)
        << row.line;
  }
}

// A line cut short or broken gives nothing rather than a view past its end.
TEST(RequestParamsMemberText, GivesNothingForALineItCannotFollow) {
  const std::string whole =
      R"({"jsonrpc":"2.0","params":{"s":"a\"b","_meta":{"progressToken":"tok"}}})";
  for (std::size_t size = 0; size < whole.size(); ++size) {
    std::string_view cut(whole.data(), size);
    EXPECT_EQ(request_params_member_text(cut, {"_meta", "progressToken"}), "") << cut;
  }
  EXPECT_EQ(request_params_member_text(whole, {"_meta", "progressToken"}), R"("tok")");
  EXPECT_EQ(request_params_member_text(whole, {}),
            R"({"s":"a\"b","_meta":{"progressToken":"tok"}})");
  for (const char* broken : {R"({"params" {"a":1}})", R"({"params":{"a":1 "b":2}})",
                             R"({"params":{"a"})", R"({"params":{"\u00":1}})", "[1,2,3]"}) {
    EXPECT_EQ(request_params_member_text(broken, {"a"}), "") << broken;
  }
}

}  // namespace
}  // namespace tessor::json
