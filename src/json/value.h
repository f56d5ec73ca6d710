// The JSON value model shared by every module. A document owns one arena that its strings,
// arrays and objects live in; a Value is a 16-byte view of one of them, copied freely and valid
// while its document lives. Objects keep one member per name, sorted by the bytes of the names,
// so every object is written in that order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessor::json {

class Value;
struct Member;

using ArrayView = std::span<const Value>;

// The members of an object in name order: lookup by binary search.
class ObjectView {
 public:
  ObjectView() = default;
  explicit ObjectView(std::span<const Member> members) : members_(members) {}

  const Value* find(std::string_view name) const;
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const Member* begin() const { return members_.data(); }
  const Member* end() const;
  const Member& operator[](std::size_t index) const;

 private:
  std::span<const Member> members_;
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

  constexpr Value() noexcept = default;
  constexpr Value(std::nullptr_t) noexcept {}

  static Value boolean(bool b) { return Value(Kind::boolean, b ? 1 : 0, 0); }
  static Value unsigned_integer(std::uint64_t n) { return Value(Kind::unsigned_integer, n, 0); }
  // Keeps the model's rule that only negative integers take the signed form.
  static Value integer(std::int64_t n) {
    if (n >= 0) return unsigned_integer(static_cast<std::uint64_t>(n));
    return Value(Kind::signed_integer, std::bit_cast<std::uint64_t>(n), 0);
  }
  static Value floating(double d) {
    return Value(Kind::floating, std::bit_cast<std::uint64_t>(d), 0);
  }
  // A float read from a text, with what the reader learnt of how it is written: at most
  // `text_size` bytes (1 to 31), exactly that many when `exact`; and when `digits` (1 to 15) is
  // given, that it is written with that many significant digits, the first at decimal exponent
  // `exponent` (-32768 to 32767).
  static Value floating(double d, std::size_t text_size, bool exact, unsigned digits = 0,
                        int exponent = 0) {
    Value value = floating(d);
    value.hint_ =
        static_cast<std::uint8_t>((text_size & float_size_mask) | (exact ? exact_bit : 0));
    value.size_ = (static_cast<std::uint32_t>(digits & 0xF) << 16) |
                  static_cast<std::uint16_t>(static_cast<std::int16_t>(exponent));
    return value;
  }

  // Views of storage that outlives the value: a document's arena, its source text, or static
  // text. Members must be in strictly ascending name order. Document::string, ::array and
  // ::object copy into a document instead. Sizes must fit in 32 bits.
  static Value viewing_string(std::string_view text) {
    return Value(Kind::string, std::bit_cast<std::uintptr_t>(text.data()),
                 checked_size(text.size()));
  }
  static Value viewing_elements(std::span<const Value> elements) {
    return Value(Kind::array, std::bit_cast<std::uintptr_t>(elements.data()),
                 checked_size(elements.size()));
  }
  static Value viewing_members(std::span<const Member> members) {
    return Value(Kind::object, std::bit_cast<std::uintptr_t>(members.data()),
                 checked_size(members.size()));
  }
  // The same, marked with what the reader knows of the text: `plain` says that no byte of it
  // (of an object, of any of its names) is escaped when written: none is '"', '\\' or below
  // 0x20. The writers then size such texts without looking into them.
  static Value viewing_string(std::string_view text, bool plain) {
    Value value = viewing_string(text);
    value.hint_ = plain ? plain_bit : 0;
    return value;
  }
  static Value viewing_members(std::span<const Member> members, bool plain_names) {
    Value value = viewing_members(members);
    value.hint_ = plain_names ? plain_bit : 0;
    return value;
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_boolean() const { return kind_ == Kind::boolean; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }

  // Accessors for a known kind; calling one for another kind is a programming error.
  bool as_boolean() const { return checked(Kind::boolean).bits_ != 0; }
  std::uint64_t as_unsigned() const { return checked(Kind::unsigned_integer).bits_; }
  std::int64_t as_signed() const {
    return std::bit_cast<std::int64_t>(checked(Kind::signed_integer).bits_);
  }
  double as_floating() const { return std::bit_cast<double>(checked(Kind::floating).bits_); }
  std::string_view as_string() const {
    return {std::bit_cast<const char*>(checked(Kind::string).bits_), size_};
  }
  ArrayView as_array() const {
    return {std::bit_cast<const Value*>(checked(Kind::array).bits_), size_};
  }
  ObjectView as_object() const;

  // What the reader marked (false, or 0, for values built otherwise). A string none of whose
  // bytes is escaped when written; an object none of whose names is.
  bool is_plain_string() const { return kind_ == Kind::string && (hint_ & plain_bit) != 0; }
  bool has_plain_names() const { return kind_ == Kind::object && (hint_ & plain_bit) != 0; }
  // The most bytes a float's text takes, or 0 when not known; and whether it takes exactly that.
  std::size_t float_text_size() const {
    return kind_ == Kind::floating ? hint_ & float_size_mask : 0;
  }
  bool float_text_size_is_exact() const {
    return kind_ == Kind::floating && (hint_ & exact_bit) != 0;
  }
  // The significant digits of a float's text, or 0 when not known; and the decimal exponent of
  // the first.
  unsigned float_digits() const { return kind_ == Kind::floating ? size_ >> 16 : 0; }
  int float_exponent() const {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(size_ & 0xFFFF));
  }

  // Floats compare by value, so 0.0 equals -0.0; trees compare deeply.
  friend bool operator==(const Value&, const Value&);

 private:
  Value(Kind kind, std::uint64_t bits, std::uint32_t size)
      : bits_(bits), size_(size), kind_(kind) {}

  const Value& checked(Kind kind) const {
    if (kind_ != kind) wrong_kind();
    return *this;
  }
  // A programming error, reported by an exception that callers never catch.
  [[noreturn]] static void wrong_kind();
  // Texts and containers past 4 GiB or 2^32 entries cannot be held: reported as a failed
  // allocation, which the program answers as running out of memory.
  static std::uint32_t checked_size(std::size_t size) {
    if (size > UINT32_MAX) too_large();
    return static_cast<std::uint32_t>(size);
  }
  [[noreturn]] static void too_large();

  static constexpr std::uint8_t plain_bit = 1;
  static constexpr std::uint8_t float_size_mask = 0x1F;
  static constexpr std::uint8_t exact_bit = 0x80;

  // A scalar's bits, or the address of the first byte, element or member.
  std::uint64_t bits_ = 0;
  std::uint32_t size_ = 0;
  Kind kind_ = Kind::null;
  // What the reader learnt of the value's text, for the writers' sizes; never compared.
  std::uint8_t hint_ = 0;
};

static_assert(sizeof(Value) == 16);
static_assert(std::is_trivially_copyable_v<Value>);

struct Member {
  std::string_view name;
  Value value;

  friend bool operator==(const Member& a, const Member& b) {
    return a.name == b.name && a.value == b.value;
  }
};

static_assert(std::is_trivially_copyable_v<Member>);

inline const Member* ObjectView::end() const {
  return members_.data() + members_.size();
}
inline const Member& ObjectView::operator[](std::size_t index) const {
  return members_[index];
}

inline ObjectView Value::as_object() const {
  return ObjectView({std::bit_cast<const Member*>(checked(Kind::object).bits_), size_});
}

// The member's value, or nullptr when `value` is not an object or has no member of that name.
const Value* get_member(const Value& value, std::string_view name);

// Memory handed out in bumps from a few large blocks and given back all at once.
class Arena {
 public:
  Arena() = default;
  Arena(Arena&& other) noexcept;
  Arena& operator=(Arena&& other) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { release(); }

  // `bytes` bytes aligned for a Value; throws std::bad_alloc when memory runs out.
  void* allocate(std::size_t bytes) {
    bytes = (bytes + 7) & ~std::size_t{7};
    if (bytes > static_cast<std::size_t>(limit_ - next_)) return allocate_in_new_block(bytes);
    void* at = next_;
    next_ += bytes;
    return at;
  }
  // A block of `size` bytes from std::malloc, given back with the arena's own; its first
  // block_header bytes are the arena's.
  void adopt_block(void* block, std::size_t size);
  // Takes over every block of `other`: what lives there now lives as long as this arena.
  void adopt(Arena&& other);
  void release() noexcept;

  // Bytes at the start of every block that the arena keeps for itself.
  static constexpr std::size_t block_header = 16;

  // Memory for a block of at least `bytes` bytes (`size` set to what it holds): a block this
  // thread released recently when one is big enough, whose pages are already in place, or a new
  // one from std::malloc. Throws std::bad_alloc.
  static void* reuse_or_allocate(std::size_t bytes, std::size_t& size);
  // A block from std::malloc that is no longer used: kept for reuse, or freed.
  static void recycle(void* block, std::size_t size) noexcept;

 private:
  struct Block {
    Block* next;
    std::size_t size;
  };
  void* allocate_in_new_block(std::size_t bytes);

  Block* blocks_ = nullptr;
  char* next_ = nullptr;
  char* limit_ = nullptr;
  std::size_t allocated_ = 0;  // bytes in blocks made by the arena, which sizes the next one
};

// A JSON value together with the storage of everything it refers to. Moving a document keeps
// every view into it valid; copying one is explicit and deep.
class Document {
 public:
  Document() = default;
  // A scalar, or a view of static storage.
  explicit Document(Value root) : root_(root) {}
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  // Kept texts (a reply's body) are handed back as spare buffers for the next ones.
  ~Document();

  const Value& root() const { return root_; }
  void set_root(Value root) { root_ = root; }

  // A deep copy with storage of its own.
  Document copy() const;

  // Building: each result lives in this document. Containers take values already in it (or
  // scalars); object names may come from anywhere and are copied.
  Value string(std::string_view text);
  Value array(std::span<const Value> elements);
  Value array(std::initializer_list<Value> elements) { return array(std::span(elements)); }
  // Members in any order; of two equal names the later one is kept.
  Value object(std::span<const Member> members);
  Value object(std::initializer_list<Member> members) { return object(std::span(members)); }
  // A deep copy of a value from anywhere.
  Value copy_of(const Value& value);
  // Takes over another document's storage and gives back its root, now valid here.
  Value adopt(Document&& other);
  // Keeps `text` alive with the document, for views into it; it stays where it is.
  std::string& keep(std::string&& text);

  Arena& arena() { return arena_; }

 private:
  friend class ObjectBuilder;
  Value place_object(std::span<const Member> members, bool copy_names);

  Arena arena_;
  std::vector<std::unique_ptr<std::string>> kept_;  // each text stays where it is
  Value root_;
};

// Collects the elements of an array being built, then places them in the document at once.
class ArrayBuilder {
 public:
  explicit ArrayBuilder(Document& document) : document_(&document) {}
  void push_back(Value value) { elements_.push_back(value); }
  std::size_t size() const { return elements_.size(); }
  Value finish() { return document_->array(elements_); }

 private:
  Document* document_;
  std::vector<Value> elements_;
};

// Collects members in any order; a name given twice keeps its last value.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(Document& document) : document_(&document) {}
  // The name is copied into the document at once, so it may be a temporary.
  void insert(std::string_view name, Value value) {
    members_.push_back(Member{document_->string(name).as_string(), value});
  }
  Value finish() { return document_->place_object(members_, false); }

 private:
  Document* document_;
  std::vector<Member> members_;
};

}  // namespace tessor::json
