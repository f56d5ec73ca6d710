// The value model: building documents (sorted members, the last of two equal names kept),
// deep copies that stand alone, documents adopted by others, equality, and the arena that holds
// a document's storage. A view that outlives its storage fails here, under the sanitizers or by
// reading bytes that later documents wrote over it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace tessor::json {
namespace {

// The document read from `text`, which must be valid.
Document read(std::string_view text) {
  auto document = parse_value(text);
  EXPECT_TRUE(document.ok()) << text << ": " << (document.ok() ? "" : document.error());
  return document.ok() ? std::move(document).value() : Document();
}

// Whether two equal trees share any storage: a string, the elements of an array, the members of
// an object or a member's name at the same address.
bool shares_storage(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Value::Kind::string:
      return !a.as_string().empty() && a.as_string().data() == b.as_string().data();
    case Value::Kind::array: {
      ArrayView x = a.as_array();
      ArrayView y = b.as_array();
      if (!x.empty() && x.data() == y.data()) return true;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (shares_storage(x[i], y[i])) return true;
      }
      return false;
    }
    case Value::Kind::object: {
      ObjectView x = a.as_object();
      ObjectView y = b.as_object();
      if (!x.empty() && x.begin() == y.begin()) return true;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!x[i].name.empty() && x[i].name.data() == y[i].name.data()) return true;
        if (shares_storage(x[i].value, y[i].value)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// Released storage may be kept for the next documents rather than given back, where the
// sanitizers cannot see it being read. Documents of the same shape with other bytes, read after a
// release and kept alive, take that storage over and overwrite it, so a view into released
// storage reads the wrong bytes.
std::vector<Document> overwrite_released_storage(const std::string& text) {
  // Letters inside strings (the texts hold no escapes) move on by one.
  std::string other = text;
  bool in_string = false;
  for (char& c : other) {
    if (c == '"') in_string = !in_string;
    if (in_string && c >= 'a' && c <= 'y') c = static_cast<char>(c + 1);
  }
  std::vector<Document> documents;
  for (int i = 0; i < 8; ++i) documents.push_back(read(other));
  return documents;
}

// Non-negative integers always take the unsigned form, so 5 and 5u are one value.
TEST(JsonValue, IntegersTakeTheUnsignedFormUnlessNegative) {
  EXPECT_EQ(Value::integer(0).kind(), Value::Kind::unsigned_integer);
  EXPECT_EQ(Value::integer(5).kind(), Value::Kind::unsigned_integer);
  EXPECT_EQ(Value::integer(5), Value::unsigned_integer(5));
  EXPECT_EQ(Value::integer(-5).kind(), Value::Kind::signed_integer);
  EXPECT_EQ(Value::integer(-5).as_signed(), -5);
  EXPECT_EQ(Value::integer(INT64_MIN).as_signed(), INT64_MIN);
  EXPECT_EQ(Value::integer(INT64_MAX).as_unsigned(), std::uint64_t{INT64_MAX});
}

TEST(JsonValue, ObjectsKeepOneMemberPerNameInByteOrder) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> members;
    std::string expected;
  };
  const Row rows[] = {
      {"empty", {}, "{}"},
      {"already sorted", {{"a", 1}, {"b", 2}}, R"({"a":1,"b":2})"},
      {"reversed", {{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
      {"later duplicate wins", {{"a", 1}, {"b", 2}, {"a", 3}}, R"({"a":3,"b":2})"},
      {"three of one name", {{"x", 1}, {"x", 2}, {"x", 3}}, R"({"x":3})"},
      {"duplicate in sorted order", {{"a", 1}, {"a", 2}, {"b", 3}}, R"({"a":2,"b":3})"},
      {"bytes, not letters",
       {{"\xC3\xA9", 1}, {"z", 2}, {"", 3}, {"Z", 4}, {"ab", 5}, {"a", 6}},
       "{\"\":3,\"Z\":4,\"a\":6,\"ab\":5,\"z\":2,\"\xC3\xA9\":1}"},
      {"names with NUL bytes",
       {{std::string("a\0b", 3), 1}, {"a", 2}, {std::string("a\0", 2), 3}},
       R"({"a":2,"a\u0000":3,"a\u0000b":1})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both ways of building: all members at once, and one by one; names are temporaries that
    // are gone by the time the object is written.
    Document at_once;
    std::vector<Member> members;
    std::vector<std::string> names;
    names.reserve(row.members.size());
    for (const auto& [name, number] : row.members) {
      names.push_back(name);
      members.push_back({names.back(), Value::unsigned_integer(number)});
    }
    at_once.set_root(at_once.object(members));
    for (std::string& name : names) name.assign(name.size(), '?');

    Document one_by_one;
    ObjectBuilder builder(one_by_one);
    for (const auto& [name, number] : row.members) {
      builder.insert(std::string(name), Value::unsigned_integer(number));
    }
    one_by_one.set_root(builder.finish());

    EXPECT_EQ(to_compact_text(at_once.root()), row.expected);
    EXPECT_EQ(to_compact_text(one_by_one.root()), row.expected);
    EXPECT_EQ(at_once.root(), one_by_one.root());
    // Lookup finds each name that was kept, with its last value.
    Document expected = read(row.expected);
    for (const auto& [name, number] : row.members) {
      const Value* found = get_member(one_by_one.root(), name);
      const Value* wanted = get_member(expected.root(), name);
      ASSERT_TRUE(found != nullptr && wanted != nullptr) << name;
      EXPECT_EQ(*found, *wanted) << name;
    }
    EXPECT_EQ(get_member(one_by_one.root(), "missing"), nullptr);
  }
  EXPECT_EQ(get_member(Value::integer(1), "a"), nullptr);
  EXPECT_EQ(get_member(read(R"(["a"])").root(), "a"), nullptr);
}

TEST(JsonValue, BuildsStringsAndArrays) {
  Document document;
  std::string text("a\0b\0", 4);
  Value string = document.string(text);
  text.assign(text.size(), 'x');
  EXPECT_EQ(string.as_string(), std::string_view("a\0b\0", 4));
  EXPECT_EQ(to_compact_text(string), R"("a\u0000b\u0000")");
  EXPECT_EQ(document.string("").as_string(), "");

  ArrayBuilder builder(document);
  for (int i = 0; i < 1000; ++i) builder.push_back(Value::integer(i - 500));
  EXPECT_EQ(builder.size(), 1000u);
  Value array = builder.finish();
  ASSERT_EQ(array.as_array().size(), 1000u);
  EXPECT_EQ(array.as_array()[0].as_signed(), -500);
  EXPECT_EQ(array.as_array()[999].as_unsigned(), 499u);

  Value nested = document.array({string, document.array({}), document.object({}), Value(),
                                 Value::boolean(false), Value::floating(-0.0)});
  EXPECT_EQ(to_compact_text(nested), R"(["a\u0000b\u0000",[],{},null,false,-0.0])");
  EXPECT_TRUE(ArrayBuilder(document).finish().as_array().empty());
  EXPECT_TRUE(ObjectBuilder(document).finish().as_object().empty());

  // A document may hold a scalar or a view of static text with no storage of its own.
  static constexpr std::string_view fixed = "fixed";
  Document view(Value::viewing_string(fixed));
  EXPECT_EQ(view.copy().root().as_string(), "fixed");
}

TEST(JsonValue, CopiesStandAlone) {
  const std::string text =
      R"({"b":[1,-2,3.5,"a string longer than fifteen bytes",null,true,{"z":{},"y":[]}],)"
      R"("a":"x","c":{"d":{"e":["f"]}}})";
  auto source = std::make_unique<Document>(read(text));
  const std::string expected = to_compact_text(source->root());

  Document copy = source->copy();
  Document into;
  Value copied_into = into.copy_of(source->root());
  EXPECT_EQ(copy.root(), source->root());
  EXPECT_EQ(copied_into, source->root());
  // Nothing of the copies lies in the source's storage.
  EXPECT_FALSE(shares_storage(copy.root(), source->root()));
  EXPECT_FALSE(shares_storage(copied_into, source->root()));
  EXPECT_TRUE(shares_storage(source->root(), source->root()));  // the check itself

  source.reset();
  auto others = overwrite_released_storage(text);
  EXPECT_EQ(to_compact_text(copy.root()), expected);
  EXPECT_EQ(to_compact_text(copied_into), expected);
  Document moved = std::move(copy);
  EXPECT_EQ(to_compact_text(moved.root()), expected);
}

TEST(JsonValue, AdoptedDocumentsLiveOnInTheAdopter) {
  const std::string long_text = std::string(200, 'q');
  const std::string copied_text = R"({"b":["x",")" + long_text + R"("],"a":-1})";
  Document adopter = read(R"({"kept":"a string longer than fifteen bytes"})");
  ArrayBuilder parts(adopter);
  parts.push_back(adopter.root());
  std::string expected = "[";
  expected += to_compact_text(adopter.root());
  {
    // A copied text, a text kept and viewed in place, a scalar, and an empty document.
    std::vector<Document> others;
    others.push_back(read(copied_text));
    auto in_place = parse_value_in_place("\"" + long_text + "\"");
    ASSERT_TRUE(in_place.ok());
    others.push_back(std::move(in_place).value());
    others.push_back(Document(Value::floating(2.5)));
    others.push_back(Document());
    for (Document& other : others) {
      expected += ',';
      expected += to_compact_text(other.root());
      parts.push_back(adopter.adopt(std::move(other)));
      EXPECT_TRUE(other.root().is_null());
    }
  }
  auto overwriting = overwrite_released_storage(copied_text);
  expected += "]";
  adopter.set_root(parts.finish());
  EXPECT_EQ(to_compact_text(adopter.root()), expected);
  Document moved = std::move(adopter);
  EXPECT_EQ(to_compact_text(moved.root()), expected);
  EXPECT_EQ(to_compact_text(moved.copy().root()), expected);
}

// The building operations that take a part of a value out of it: a member's value becomes the
// document's root, and a member's value takes the place of the member's whole object.
TEST(JsonValue, APartOfAValueTakesItsPlace) {
  Document document = read(R"([{"a":["a string longer than fifteen bytes"]},2])");
  document.set_root(document.root().as_array()[0]);
  EXPECT_EQ(to_compact_text(document.root()), R"({"a":["a string longer than fifteen bytes"]})");
  const Value* a = get_member(document.root(), "a");
  ASSERT_NE(a, nullptr);
  ObjectBuilder object(document);
  object.insert("a", a->as_array()[0]);
  document.set_root(object.finish());
  EXPECT_EQ(to_compact_text(document.root()), R"({"a":"a string longer than fifteen bytes"})");

  // The same part taken into a document of its own outlives the whole.
  Document part;
  part.set_root(part.copy_of(*get_member(document.root(), "a")));
  document = Document();
  auto others = overwrite_released_storage(R"([{"a":["a string longer than fifteen bytes"]},2])");
  EXPECT_EQ(part.root().as_string(), "a string longer than fifteen bytes");
}

TEST(JsonValue, EqualityComparesByValueAndDeeply) {
  struct Row {
    const char* a;
    const char* b;
    bool equal;
  };
  const Row rows[] = {
      {"0.0", "-0.0", true},
      {"[0.0]", "[-0.0]", true},
      {"1", "1.0", false},
      {"-1", "-1.0", false},
      {"1", "-1", false},
      {"null", "false", false},
      {"true", "true", true},
      {"true", "false", false},
      {R"("")", "[]", false},
      {"[]", "{}", false},
      {R"("ab")", R"("a")", false},
      {R"("a\u0000")", R"("a")", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1,"b":2})", R"({"a":1,"b":2,"c":3})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {"[1,2]", "[2,1]", false},
      {"[1,2]", "[1,2,3]", false},
      {R"([{"x":[[[{"y":"deep"}]]]}])", R"([{"x":[[[{"y":"deep"}]]]}])", true},
      {R"([{"x":[[[{"y":"deep"}]]]}])", R"([{"x":[[[{"y":"deeP"}]]]}])", false},
  };
  for (const Row& row : rows) {
    auto a = parse_value(row.a);
    auto b = parse_value(row.b);
    ASSERT_TRUE(a.ok() && b.ok()) << row.a << " " << row.b;
    EXPECT_EQ(a.value().root() == b.value().root(), row.equal) << row.a << " vs " << row.b;
    EXPECT_EQ(b.value().root() == a.value().root(), row.equal) << row.b << " vs " << row.a;
  }
}

// Pieces of a few bytes and a few huge ones in one document: each keeps its bytes whatever was
// allocated after it, and every piece is aligned for values.
TEST(JsonArena, HoldsManySmallAndAFewHugePieces) {
  Document document;
  std::vector<Value> strings;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 100000; ++i) {
    std::size_t size = i % 25000 == 24999 ? (std::size_t{3} << 20) + i : 1 + i % 23;
    std::string text(size, static_cast<char>('a' + i % 26));
    text.front() = static_cast<char>('0' + i % 10);
    strings.push_back(document.string(text));
    expected.push_back(std::move(text));
  }
  for (std::size_t i = 0; i < strings.size(); ++i) {
    ASSERT_TRUE(strings[i].as_string() == expected[i]) << i;
  }
  Value array = document.array(strings);
  EXPECT_EQ(array.as_array().size(), strings.size());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.as_array().data()) % alignof(Value), 0u);

  // Pieces straight from an arena, each filled with a byte of its own: no piece overlaps
  // another, before a move and a release or after them, when the arena starts again from blocks
  // it gave back (which the next pieces may be cut from).
  struct Piece {
    unsigned char* at;
    std::size_t size;
    unsigned char fill;
  };
  auto fill_pieces = [](Arena& arena, const std::vector<std::size_t>& sizes,
                        std::vector<Piece>& pieces) {
    for (std::size_t size : sizes) {
      auto* at = static_cast<unsigned char*>(arena.allocate(size));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % alignof(Value), 0u) << size;
      const auto fill = static_cast<unsigned char>(pieces.size());
      std::memset(at, fill, size);
      pieces.push_back({at, size, fill});
    }
  };
  auto pieces_intact = [](const std::vector<Piece>& pieces) {
    for (const Piece& piece : pieces) {
      for (std::size_t i = 0; i < piece.size; ++i) {
        if (piece.at[i] != piece.fill) return false;
      }
    }
    return true;
  };
  const std::vector<std::size_t> mixed = {1, 7, 9, 4096, 5000, 1 << 20, 3, 1 << 22, 1, 100};
  const std::vector<std::size_t> small(40, 4000);  // more than a first block holds
  Arena arena;
  std::vector<Piece> pieces;
  fill_pieces(arena, mixed, pieces);
  Arena moved = std::move(arena);
  fill_pieces(moved, small, pieces);
  EXPECT_TRUE(pieces_intact(pieces));
  moved.release();
  pieces.clear();
  fill_pieces(moved, mixed, pieces);
  EXPECT_TRUE(pieces_intact(pieces));

  // A few pieces in the first block, released, then more than that block holds: the block given
  // back is the one the next block is likely cut from.
  Arena again;
  pieces.clear();
  fill_pieces(again, std::vector<std::size_t>(10, 4000), pieces);
  again.release();
  pieces.clear();
  fill_pieces(again, small, pieces);
  EXPECT_TRUE(pieces_intact(pieces));
}

}  // namespace
}  // namespace tessor::json
