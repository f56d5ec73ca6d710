// Sorted member storage for JSON objects.
#include "json/value.h"

#include <algorithm>
#include <variant>

namespace tessor::json {
namespace {

// Byte order of names: std::string_view compares with char_traits<char>, which compares as
// unsigned char, and a shorter prefix sorts first.
struct NameLess {
  bool operator()(const Member& m, std::string_view name) const { return m.name < name; }
  bool operator()(const Member& a, const Member& b) const { return a.name < b.name; }
};

// The same order, settled without a call when the first bytes differ (the common case).
bool name_less(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

}  // namespace

Object Object::from_unordered(std::vector<Member>&& members) {
  Object object;
  // Strictly ascending names (as the reader hands them over) need neither sorting nor merging.
  std::size_t ascending = 1;
  while (ascending < members.size() &&
         name_less(members[ascending - 1].name, members[ascending].name)) {
    ++ascending;
  }
  if (ascending >= members.size()) {
    object.members_ = std::move(members);
    return object;
  }
  std::stable_sort(members.begin(), members.end(), NameLess{});
  // Among equal names the stable sort keeps text order: keep the last one of each run.
  auto out = members.begin();
  for (auto it = members.begin(); it != members.end(); ++it) {
    auto next = it + 1;
    if (next != members.end() && next->name == it->name) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  members.erase(out, members.end());
  object.members_ = std::move(members);
  return object;
}

const Value* Object::find(std::string_view name) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  return it != members_.end() && it->name == name ? &it->value : nullptr;
}

Value* Object::find(std::string_view name) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(name));
}

void Object::insert(std::string name, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(name), NameLess{});
  if (it != members_.end() && it->name == name) {
    it->value = std::move(value);
  } else {
    members_.insert(it, Member{std::move(name), std::move(value)});
  }
}

bool operator==(const Object& a, const Object& b) {
  return a.members_ == b.members_;
}

void Value::wrong_kind() {
  // What std::get reported when the value was a std::variant; callers never catch it.
  throw std::bad_variant_access();
}

void Value::take_container(Value& other) noexcept {
  switch (other.kind_) {
    case Kind::string:
      ::new (&string_) std::string(std::move(other.string_));
      other.string_.~basic_string();
      break;
    case Kind::array:
      ::new (&array_) Array(std::move(other.array_));
      other.array_.~Array();
      break;
    case Kind::object:
      ::new (&object_) Object(std::move(other.object_));
      other.object_.~Object();
      break;
    default:
      break;
  }
  kind_ = other.kind_;
  other.bits_ = 0;
  other.kind_ = Kind::null;
}

void Value::destroy_container() noexcept {
  switch (kind_) {
    case Kind::string:
      string_.~basic_string();
      break;
    case Kind::array:
      array_.~Array();
      break;
    case Kind::object:
      object_.~Object();
      break;
    default:
      break;
  }
}

void Value::copy_from(const Value& other) {
  switch (other.kind_) {
    case Kind::string:
      ::new (&string_) std::string(other.string_);
      break;
    case Kind::array:
      ::new (&array_) Array(other.array_);
      break;
    case Kind::object:
      ::new (&object_) Object(other.object_);
      break;
    default:
      bits_ = other.bits_;
      break;
  }
  kind_ = other.kind_;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::null:
      return true;
    case Value::Kind::boolean:
    case Value::Kind::unsigned_integer:
    case Value::Kind::signed_integer:
      return a.bits_ == b.bits_;
    case Value::Kind::floating:
      return a.as_floating() == b.as_floating();
    case Value::Kind::string:
      return a.string_ == b.string_;
    case Value::Kind::array:
      return a.array_ == b.array_;
    case Value::Kind::object:
      return a.object_ == b.object_;
  }
  return false;
}

const Value* get_member(const Value& value, std::string_view name) {
  return value.is_object() ? value.as_object().find(name) : nullptr;
}

}  // namespace tessor::json
