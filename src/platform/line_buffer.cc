#include "platform/line_buffer.h"

#include <new>

#include "platform/large_blocks.h"

namespace tavix {

LineBuffer::LineBuffer(size_t capacity)
    : data_(static_cast<char*>(memory::mapHugePages(capacity, /*reserveOnly=*/true))), capacity_(capacity) {
  if (!data_) throw std::bad_alloc();
}

LineBuffer::~LineBuffer() { memory::unmapHugePages(data_, capacity_); }

}  // namespace tavix
