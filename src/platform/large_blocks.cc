#include "platform/large_blocks.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace tavix::memory {

namespace {

// Every block from allocateBlock starts with a header holding the size of
// its mapping, or kSmallMark for a block from malloc. 16 bytes keep the
// default new alignment.
constexpr size_t kHeader = 16;
constexpr size_t kSmallMark = 0;

}  // namespace

void* mapHugePages(size_t size, bool reserveOnly) noexcept {
  // Only whole aligned huge pages inside a mapping can be huge: a block that
  // is not aligned would fault its first and last two megabytes in base
  // pages, one fault per 4 KiB. So map one huge page more than needed and
  // give back the unaligned ends.
  if (size == 0 || size > SIZE_MAX - 2 * kHugePage) return nullptr;
  const size_t total = hugePageRounded(size);
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_NORESERVE
  if (reserveOnly) flags |= MAP_NORESERVE;
#else
  (void)reserveOnly;
#endif
  void* p = mmap(nullptr, total + kHugePage, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* start = static_cast<char*>(p);
  const size_t head = (kHugePage - reinterpret_cast<uintptr_t>(start) % kHugePage) % kHugePage;
  if (head > 0) munmap(start, head);
  munmap(start + head + total, kHugePage - head);
#ifdef MADV_HUGEPAGE
  madvise(start + head, total, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
  return start + head;
}

void unmapHugePages(void* start, size_t size) noexcept {
  if (start) munmap(start, hugePageRounded(size));
}

void* allocateBlock(size_t size) noexcept {
  if (size >= kLargeBlock) {
    if (size > SIZE_MAX - kHeader - 2 * kHugePage) return nullptr;
    const size_t total = hugePageRounded(size + kHeader);
    void* p = mapHugePages(total);
    if (!p) return nullptr;
    *static_cast<size_t*>(p) = total;
    return static_cast<char*>(p) + kHeader;
  }
  void* p = std::malloc(size + kHeader);
  if (!p) return nullptr;
  *static_cast<size_t*>(p) = kSmallMark;
  return static_cast<char*>(p) + kHeader;
}

size_t mappedSize(const void* block) noexcept {
  return *reinterpret_cast<const size_t*>(static_cast<const char*>(block) - kHeader);
}

void releaseBlock(void* block) noexcept {
  if (!block) return;
  char* p = static_cast<char*>(block) - kHeader;
  const size_t mapped = mappedSize(block);
  if (mapped == kSmallMark) {
    std::free(p);
  } else {
    munmap(p, mapped);
  }
}

void* allocateBlockOrThrow(size_t size) {
  for (;;) {
    if (void* p = allocateBlock(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

}  // namespace tavix::memory
