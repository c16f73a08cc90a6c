/*
 * Gives LineBuffer its memory: one huge-page reservation of the whole limit, or, when that mapping
 * fails, a malloc block that grow() enlarges by realloc; reserved_ records which, so the
 * destructor releases it the matching way.
 */
#include "platform/line_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/large_blocks.h"

namespace tavix {

LineBuffer::LineBuffer(size_t limit, size_t least) : limit_(limit) {
  data_ = static_cast<char*>(memory::mapHugePages(limit, /*reserveOnly=*/true));
  if (data_) {
    capacity_ = limit;
    reserved_ = true;
    return;
  }
  const size_t start = std::min(least, limit);
  data_ = static_cast<char*>(std::malloc(start));
  if (!data_) throw std::bad_alloc();
  capacity_ = start;
}

LineBuffer::~LineBuffer() {
  if (reserved_) {
    memory::unmapHugePages(data_, capacity_);
  } else {
    std::free(data_);
  }
}

bool LineBuffer::grow(size_t size) noexcept {
  size = std::min(size, limit_);
  // A reserved buffer always stops here, its capacity already being the limit, so realloc never
  // sees mapped memory.
  if (size <= capacity_) return true;
  // realloc keeps the old block untouched when it cannot give a new one.
  void* grown = std::realloc(data_, size);
  if (!grown) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = size;
  return true;
}

}  // namespace tavix
