#include "platform/line_buffer.h"

#include <sys/mman.h>

#include <new>

namespace tavix {

LineBuffer::LineBuffer(size_t capacity) : capacity_(capacity) {
  void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(p, capacity, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
  data_ = static_cast<char*>(p);
}

LineBuffer::~LineBuffer() { munmap(data_, capacity_); }

}  // namespace tavix
