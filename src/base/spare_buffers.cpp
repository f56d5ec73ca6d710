#include "base/spare_buffers.h"

#include <mutex>
#include <utility>

#include "base/sanitizers.h"

namespace tessor {
namespace {

struct SpareBuffers {
  std::mutex mutex;
  std::string kept[2];
};

SpareBuffers& spares() {
  // Never destroyed: a thread may still hand back a buffer while the process ends.
  static SpareBuffers* const buffers = new SpareBuffers;
  return *buffers;
}

}  // namespace

std::string take_spare_buffer(std::size_t capacity) {
  SpareBuffers& s = spares();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The smaller buffer that is large enough.
  std::string* best = nullptr;
  for (std::string& kept : s.kept) {
    if (kept.capacity() >= capacity && (best == nullptr || kept.capacity() < best->capacity())) {
      best = &kept;
    }
  }
  if (best != nullptr) {
    std::string buffer = std::exchange(*best, std::string());
    buffer.clear();
    return buffer;
  }
  std::string buffer;
  buffer.reserve(capacity);
  return buffer;
}

void keep_spare_buffer(std::string&& buffer) noexcept {
  if (!keeps_released_memory || buffer.capacity() > spare_buffer_limit) {
    std::string().swap(buffer);
    return;
  }
  SpareBuffers& s = spares();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The buffer replaces the smaller kept one, when it is larger.
  std::string* smaller = s.kept[0].capacity() <= s.kept[1].capacity() ? &s.kept[0] : &s.kept[1];
  if (buffer.capacity() > smaller->capacity()) smaller->swap(buffer);
  std::string().swap(buffer);
}

}  // namespace tessor
