// The arena, documents and their building operations, and deep comparison of values.
#include "json/value.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <variant>

#include "base/sanitizers.h"
#include "base/spare_buffers.h"

namespace tessor::json {
namespace {

// Byte order of names, settled without a call when the first bytes differ (the common case):
// std::string_view compares as unsigned char, and a shorter prefix sorts first.
bool name_less(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Blocks made by the arena start at this size and grow with what it holds, so a document wastes
// at most about half of its last block and a big one needs few blocks.
constexpr std::size_t first_block_size = 64 * 1024;

// Blocks released by documents, kept for the next ones: a document read after a document then
// writes into memory already mapped, instead of faulting in fresh pages (which costs more than
// reading the text). Bounded, so a large reply's memory is given back. Shared by the threads of
// a process (the bridge has one; test servers have several), under a lock taken once a block.
class BlockCache {
 public:
  static constexpr std::size_t capacity = 16 * 1024 * 1024;

  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  // The smallest kept block of at least `bytes` bytes, taken out of the cache, or nullptr. A
  // document asks for the sizes the last one did, so each gets its own block back.
  void* take(std::size_t bytes, std::size_t& size) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry** best = nullptr;
    for (Entry** link = &head_; *link != nullptr; link = &(*link)->next) {
      if ((*link)->size >= bytes && (best == nullptr || (*link)->size < (*best)->size)) best = link;
    }
    if (best == nullptr) return nullptr;
    Entry* entry = *best;
    *best = entry->next;
    held_ -= entry->size;
    size = entry->size;
    return entry;
  }

  void put(void* block, std::size_t size) noexcept {
    if (!keeps_released_memory || size > capacity / 2) {
      std::free(block);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Full: the oldest blocks make room for the newest.
    while (held_ + size > capacity && head_ != nullptr) drop_last();
    auto* entry = static_cast<Entry*>(block);
    entry->next = head_;
    entry->size = size;
    head_ = entry;
    held_ += size;
  }

 private:
  struct Entry {
    Entry* next;
    std::size_t size;
  };

  void drop_last() noexcept {
    Entry** link = &head_;
    while ((*link)->next != nullptr) link = &(*link)->next;
    held_ -= (*link)->size;
    std::free(std::exchange(*link, nullptr));
  }

  std::mutex mutex_;
  Entry* head_ = nullptr;
  std::size_t held_ = 0;
};

BlockCache& block_cache() {
  // Never destroyed: a thread may still release a document while the process ends.
  static BlockCache* const cache = new BlockCache;
  return *cache;
}

}  // namespace

const Value* ObjectView::find(std::string_view name) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const Member& m, std::string_view n) { return m.name < n; });
  return it != members_.end() && it->name == name ? &it->value : nullptr;
}

void Value::wrong_kind() {
  // What std::get reported when the value was a std::variant; callers never catch it.
  throw std::bad_variant_access();
}

void Value::too_large() {
  throw std::bad_alloc();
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
      return a.as_string() == b.as_string();
    case Value::Kind::array: {
      ArrayView x = a.as_array();
      ArrayView y = b.as_array();
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
    case Value::Kind::object: {
      ObjectView x = a.as_object();
      ObjectView y = b.as_object();
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
  }
  return false;
}

const Value* get_member(const Value& value, std::string_view name) {
  return value.is_object() ? value.as_object().find(name) : nullptr;
}

// --- Arena ----------------------------------------------------------------------------------

Arena::Arena(Arena&& other) noexcept
    : blocks_(std::exchange(other.blocks_, nullptr)),
      next_(std::exchange(other.next_, nullptr)),
      limit_(std::exchange(other.limit_, nullptr)),
      allocated_(std::exchange(other.allocated_, 0)) {}

Arena& Arena::operator=(Arena&& other) noexcept {
  if (this != &other) {
    release();
    blocks_ = std::exchange(other.blocks_, nullptr);
    next_ = std::exchange(other.next_, nullptr);
    limit_ = std::exchange(other.limit_, nullptr);
    allocated_ = std::exchange(other.allocated_, 0);
  }
  return *this;
}

void* Arena::reuse_or_allocate(std::size_t bytes, std::size_t& size) {
  if (void* kept = block_cache().take(bytes, size)) return kept;
  void* memory = std::malloc(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  size = bytes;
  return memory;
}

void Arena::recycle(void* block, std::size_t size) noexcept {
  block_cache().put(block, size);
}

void* Arena::allocate_in_new_block(std::size_t bytes) {
  std::size_t planned = std::max(first_block_size, allocated_);
  // A request larger than half a planned block gets a block of its own, and the current one
  // stays open for the small requests that follow.
  bool own_block = bytes > planned / 2;
  std::size_t size = 0;
  void* memory = reuse_or_allocate(block_header + (own_block ? bytes : planned), size);
  adopt_block(memory, size);
  allocated_ += size;
  char* start = static_cast<char*>(memory) + block_header;
  if (own_block) return start;
  next_ = start + bytes;
  limit_ = static_cast<char*>(memory) + size;
  return start;
}

void Arena::adopt_block(void* memory, std::size_t size) {
  // The block's first bytes hold the link: it was made with room for it.
  auto* block = static_cast<Block*>(memory);
  block->next = blocks_;
  block->size = size;
  blocks_ = block;
}

void Arena::adopt(Arena&& other) {
  if (other.blocks_ == nullptr) return;
  Block* last = other.blocks_;
  while (last->next != nullptr) last = last->next;
  last->next = blocks_;
  blocks_ = std::exchange(other.blocks_, nullptr);
  allocated_ += std::exchange(other.allocated_, 0);
  other.next_ = other.limit_ = nullptr;
}

void Arena::release() noexcept {
  while (blocks_ != nullptr) {
    Block* block = std::exchange(blocks_, blocks_->next);
    recycle(block, block->size);
  }
  next_ = limit_ = nullptr;
  allocated_ = 0;
}

// --- Document -------------------------------------------------------------------------------

Value Document::string(std::string_view text) {
  if (text.empty()) return Value::viewing_string({});
  auto* at = static_cast<char*>(arena_.allocate(text.size()));
  std::memcpy(at, text.data(), text.size());
  return Value::viewing_string({at, text.size()});
}

Value Document::array(std::span<const Value> elements) {
  if (elements.empty()) return Value::viewing_elements({});
  auto* at = static_cast<Value*>(arena_.allocate(elements.size_bytes()));
  std::memcpy(static_cast<void*>(at), elements.data(), elements.size_bytes());
  return Value::viewing_elements({at, elements.size()});
}

Value Document::object(std::span<const Member> members) {
  return place_object(members, true);
}

Value Document::place_object(std::span<const Member> members, bool copy_names) {
  if (members.empty()) return Value::viewing_members({});
  auto* at = static_cast<Member*>(arena_.allocate(members.size_bytes()));
  std::memcpy(static_cast<void*>(at), members.data(), members.size_bytes());
  std::size_t count = members.size();
  bool ascending = true;
  for (std::size_t i = 1; i < count && ascending; ++i) {
    ascending = name_less(at[i - 1].name, at[i].name);
  }
  if (!ascending) {
    // Among equal names the stable sort keeps the given order: keep the last one of each run.
    std::stable_sort(at, at + count,
                     [](const Member& a, const Member& b) { return name_less(a.name, b.name); });
    std::size_t out = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 1 < count && at[i + 1].name == at[i].name) continue;
      at[out++] = at[i];
    }
    count = out;
  }
  if (copy_names) {
    for (std::size_t i = 0; i < count; ++i) at[i].name = string(at[i].name).as_string();
  }
  return Value::viewing_members({at, count});
}

Value Document::copy_of(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::string:
      return Value::viewing_string(string(value.as_string()).as_string(), value.is_plain_string());
    case Value::Kind::array: {
      ArrayView elements = value.as_array();
      if (elements.empty()) return Value::viewing_elements({});
      auto* at = static_cast<Value*>(arena_.allocate(elements.size_bytes()));
      for (std::size_t i = 0; i < elements.size(); ++i) {
        ::new (static_cast<void*>(at + i)) Value(copy_of(elements[i]));
      }
      return Value::viewing_elements({at, elements.size()});
    }
    case Value::Kind::object: {
      ObjectView members = value.as_object();
      if (members.empty()) return Value::viewing_members({}, value.has_plain_names());
      auto* at = static_cast<Member*>(arena_.allocate(members.size() * sizeof(Member)));
      for (std::size_t i = 0; i < members.size(); ++i) {
        ::new (static_cast<void*>(at + i))
            Member{string(members[i].name).as_string(), copy_of(members[i].value)};
      }
      return Value::viewing_members({at, members.size()}, value.has_plain_names());
    }
    default:
      return value;
  }
}

Document Document::copy() const {
  Document copy;
  copy.root_ = copy.copy_of(root_);
  return copy;
}

Value Document::adopt(Document&& other) {
  arena_.adopt(std::move(other.arena_));
  for (auto& text : other.kept_) kept_.push_back(std::move(text));
  other.kept_.clear();
  return std::exchange(other.root_, Value());
}

Document::~Document() {
  for (auto& text : kept_) {
    if (text) keep_spare_buffer(std::move(*text));
  }
}

std::string& Document::keep(std::string&& text) {
  kept_.push_back(std::make_unique<std::string>(std::move(text)));
  return *kept_.back();
}

}  // namespace tessor::json
