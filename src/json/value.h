// The JSON value model shared by every module: an owned tree whose objects keep one member per
// name, sorted by the bytes of the names, so every object is written in that order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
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

  Value() noexcept : bits_(0) {}
  // Defined below Member: a constructor's body needs the complete tree types (clang checks
  // this where the body stands).
  Value(std::nullptr_t) noexcept;
  Value(std::string text);
  Value(std::string_view text);
  Value(const char* text);
  Value(Array elements);
  Value(Object members);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value boolean(bool b);
  static Value unsigned_integer(std::uint64_t n);
  // Keeps the model's rule that only negative integers take the signed form.
  static Value integer(std::int64_t n);
  static Value floating(double d);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::null; }
  bool is_boolean() const { return kind() == Kind::boolean; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors for a known kind; calling one for another kind is a programming error.
  bool as_boolean() const { return checked(Kind::boolean).bits_ != 0; }
  std::uint64_t as_unsigned() const { return checked(Kind::unsigned_integer).bits_; }
  std::int64_t as_signed() const {
    return std::bit_cast<std::int64_t>(checked(Kind::signed_integer).bits_);
  }
  double as_floating() const { return std::bit_cast<double>(checked(Kind::floating).bits_); }
  const std::string& as_string() const { return checked(Kind::string).string_; }
  std::string& as_string() { return checked(Kind::string).string_; }
  const Array& as_array() const { return checked(Kind::array).array_; }
  Array& as_array() { return checked(Kind::array).array_; }
  const Object& as_object() const { return checked(Kind::object).object_; }
  Object& as_object() { return checked(Kind::object).object_; }

  // Floats compare by value, so 0.0 equals -0.0; trees compare deeply.
  friend bool operator==(const Value&, const Value&);

 private:
  // A tagged union instead of std::variant: scalars move as plain bytes, and moving or destroying
  // a value is one switch on the kind.
  const Value& checked(Kind kind) const {
    if (kind_ != kind) wrong_kind();
    return *this;
  }
  Value& checked(Kind kind) {
    if (kind_ != kind) wrong_kind();
    return *this;
  }
  // Like std::get on the wrong alternative: a programming error, reported by an exception.
  [[noreturn]] static void wrong_kind();
  // Takes over `other`'s content, leaving `other` null; *this holds nothing beforehand.
  void take(Value& other) noexcept;
  void copy_from(const Value& other);
  void destroy() noexcept;
  void take_container(Value& other) noexcept;
  void destroy_container() noexcept;

  union {
    // Every scalar (null too) keeps its bits here, so moving one is a single copy whatever
    // its kind.
    std::uint64_t bits_;
    std::string string_;
    Array array_;
    Object object_;
  };
  Kind kind_ = Kind::null;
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
inline Value::Value(std::nullptr_t) noexcept : bits_(0) {}
inline Value::Value(std::string text) : string_(std::move(text)), kind_(Kind::string) {}
inline Value::Value(std::string_view text) : string_(text), kind_(Kind::string) {}
inline Value::Value(const char* text) : string_(text), kind_(Kind::string) {}
inline Value::Value(Array elements) : array_(std::move(elements)), kind_(Kind::array) {}
inline Value::Value(Object members) : object_(std::move(members)), kind_(Kind::object) {}

// Scalars are handled inline; strings, arrays and objects out of line, which keeps every move
// and destruction small where it is inlined.
inline void Value::destroy() noexcept {
  if (kind_ >= Kind::string) destroy_container();
}

inline void Value::take(Value& other) noexcept {
  if (other.kind_ >= Kind::string) {
    take_container(other);
    return;
  }
  bits_ = other.bits_;
  kind_ = other.kind_;
  other.kind_ = Kind::null;
}

inline Value::Value(Value&& other) noexcept {
  take(other);
}
inline Value::Value(const Value& other) {
  copy_from(other);
}
inline Value::~Value() {
  destroy();
}
inline Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value (a parent taking one of its children): take it out
    // before this value's content is destroyed.
    Value taken(std::move(other));
    destroy();
    take(taken);
  }
  return *this;
}
inline Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

inline Value Value::boolean(bool b) {
  Value v;
  v.bits_ = b ? 1 : 0;
  v.kind_ = Kind::boolean;
  return v;
}
inline Value Value::unsigned_integer(std::uint64_t n) {
  Value v;
  v.bits_ = n;
  v.kind_ = Kind::unsigned_integer;
  return v;
}
inline Value Value::integer(std::int64_t n) {
  if (n >= 0) return unsigned_integer(static_cast<std::uint64_t>(n));
  Value v;
  v.bits_ = std::bit_cast<std::uint64_t>(n);
  v.kind_ = Kind::signed_integer;
  return v;
}
inline Value Value::floating(double d) {
  Value v;
  v.bits_ = std::bit_cast<std::uint64_t>(d);
  v.kind_ = Kind::floating;
  return v;
}

inline const Member* Object::begin() const {
  return members_.data();
}
inline const Member* Object::end() const {
  return members_.data() + members_.size();
}

}  // namespace tessor::json
