// The JSON value model shared by every module: an owned tree whose objects keep one member per
// name, sorted by the bytes of the names, so every object is written in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessor::json {

class Value;
struct Member;

using Array = std::vector<Value>;

// A sorted vector of members: lookup by binary search, insertion at the sorted place.
class Object {
 public:
  Object() = default;

  // Takes members in any order (as read from a text); a name given twice keeps the last value.
  // Sorts once instead of inserting one by one.
  static Object from_unordered(std::vector<Member>&& members);

  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  // Puts the member at its sorted place, replacing the value of a name already present.
  void insert(std::string name, Value value);

  std::size_t size() const;
  bool empty() const;
  const Member* begin() const;
  const Member* end() const;

  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer,
    signed_integer,  // holds only negative numbers
    floating,        // always finite
    string,
    array,
    object,
  };

  Value() = default;
  // Defined below Member: a constructor's body needs the complete tree types (clang checks
  // this where the body stands).
  Value(std::nullptr_t);
  Value(std::string text);
  Value(std::string_view text);
  Value(const char* text);
  Value(Array elements);
  Value(Object members);

  static Value boolean(bool b);
  static Value unsigned_integer(std::uint64_t n);
  // Keeps the model's rule that only negative integers take the signed form.
  static Value integer(std::int64_t n);
  static Value floating(double d);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_boolean() const { return kind() == Kind::boolean; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors for a known kind; calling one for another kind is a programming error.
  bool as_boolean() const { return std::get<1>(data_); }
  std::uint64_t as_unsigned() const { return std::get<2>(data_); }
  std::int64_t as_signed() const { return std::get<3>(data_); }
  double as_floating() const { return std::get<4>(data_); }
  const std::string& as_string() const { return std::get<5>(data_); }
  std::string& as_string() { return std::get<5>(data_); }
  const Array& as_array() const { return std::get<6>(data_); }
  Array& as_array() { return std::get<6>(data_); }
  const Object& as_object() const { return std::get<7>(data_); }
  Object& as_object() { return std::get<7>(data_); }

  // Floats compare by value, so 0.0 equals -0.0; trees compare deeply.
  friend bool operator==(const Value&, const Value&) = default;

 private:
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                            Array, Object>;
  explicit Value(Data data);

  Data data_;
};

struct Member {
  std::string name;
  Value value;

  friend bool operator==(const Member&, const Member&) = default;
};

// The member's value, or nullptr when `value` is not an object or has no member of that name.
const Value* get_member(const Value& value, std::string_view name);

inline std::size_t Object::size() const {
  return members_.size();
}
inline bool Object::empty() const {
  return members_.empty();
}
inline Value::Value(std::nullptr_t) {}
inline Value::Value(std::string text) : data_(std::move(text)) {}
inline Value::Value(std::string_view text) : data_(std::string(text)) {}
inline Value::Value(const char* text) : data_(std::string(text)) {}
inline Value::Value(Array elements) : data_(std::move(elements)) {}
inline Value::Value(Object members) : data_(std::move(members)) {}
inline Value::Value(Data data) : data_(std::move(data)) {}
inline Value Value::boolean(bool b) {
  return Value(Data(std::in_place_index<1>, b));
}
inline Value Value::unsigned_integer(std::uint64_t n) {
  return Value(Data(std::in_place_index<2>, n));
}
inline Value Value::integer(std::int64_t n) {
  return n < 0 ? Value(Data(std::in_place_index<3>, n))
               : unsigned_integer(static_cast<std::uint64_t>(n));
}
inline Value Value::floating(double d) {
  return Value(Data(std::in_place_index<4>, d));
}

inline const Member* Object::begin() const {
  return members_.data();
}
inline const Member* Object::end() const {
  return members_.data() + members_.size();
}

}  // namespace tessor::json
