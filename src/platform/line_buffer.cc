#include "platform/line_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace tavix {

namespace {
// The size of a huge page on the systems we run on (x86-64 and arm64 with
// 4 KiB base pages). Only used to place the reservation; any other size
// merely means fewer huge pages.
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

LineBuffer::LineBuffer(size_t capacity) : capacity_(capacity) {
  // Reserve whole huge pages, one more than needed, and use the part that
  // starts on a huge-page boundary: only whole aligned huge pages inside a
  // mapping can be huge, and the rest of a long line would otherwise fault in
  // base pages one by one.
  const size_t rounded = (capacity + kHugePage - 1) / kHugePage * kHugePage;
  mappedSize_ = rounded + kHugePage;
  void* p = mmap(nullptr, mappedSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  mapped_ = static_cast<char*>(p);
  auto address = reinterpret_cast<uintptr_t>(p);
  data_ = mapped_ + ((kHugePage - address % kHugePage) % kHugePage);
#ifdef MADV_HUGEPAGE
  madvise(data_, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
}

LineBuffer::~LineBuffer() { munmap(mapped_, mappedSize_); }

}  // namespace tavix
