#include "platform/large_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace tavix::memory {
namespace {

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Whether every page of [start, start + size) is mapped in this process.
bool mapped(const void* start, size_t size) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> residency((size + page - 1) / page);
  return ::mincore(const_cast<void*>(start), size, residency.data()) == 0;
}
bool unmapped(const void* start, size_t size) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // mincore fails with ENOMEM when any page of the range is not mapped: ask
  // page by page, so that one page still mapped shows.
  for (size_t offset = 0; offset < size; offset += page) {
    unsigned char residency;
    if (::mincore(static_cast<char*>(const_cast<void*>(start)) + offset, page, &residency) == 0 || errno != ENOMEM) {
      return false;
    }
  }
  return true;
}

TEST(LargeBlocks, SizesAroundTheThresholdAndBothKindsOfRelease) {
  const struct {
    size_t size;
    bool mapped;
  } cases[] = {
      {0, false},
      {1, false},
      {kLargeBlock - 1, false},
      {kLargeBlock, true},
      {kLargeBlock + 1, true},
      {kHugePage - 16, true},  // header and block fill one huge page exactly
      {kHugePage - 15, true},  // one byte more: two huge pages
      {kHugePage, true},
      {3 * kHugePage + 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    char* block = static_cast<char*>(allocateBlock(c.size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(address(block) % alignof(std::max_align_t), 0u);
    if (c.size > 0) {
      std::memset(block, 0xA5, c.size);  // every byte is writable
      EXPECT_EQ(static_cast<unsigned char>(block[c.size - 1]), 0xA5);
    }
    if (!c.mapped) {
      EXPECT_EQ(mappedSize(block), 0u);
      releaseBlock(block);  // a wrong pointer handed to free shows in the sanitizer build
      continue;
    }
    const size_t size = mappedSize(block);
    EXPECT_EQ(size, hugePageRounded(c.size + 16));
    EXPECT_GE(size, c.size + 16);
    // The mapping starts on a huge-page boundary, with the block 16 bytes in.
    const char* start = block - 16;
    EXPECT_EQ(address(start) % kHugePage, 0u);
    EXPECT_TRUE(mapped(start, size));
    releaseBlock(block);
    EXPECT_TRUE(unmapped(start, size));
  }
  releaseBlock(nullptr);
}

TEST(LargeBlocks, HugePageMappingsAreAlignedZeroedAndGivenBackWhole) {
  for (bool reserveOnly : {false, true}) {
    for (size_t size : {size_t{1}, kHugePage, kHugePage + 1, 8'000'000 + size_t{262'145}}) {
      SCOPED_TRACE(size);
      char* start = static_cast<char*>(mapHugePages(size, reserveOnly));
      ASSERT_NE(start, nullptr);
      EXPECT_EQ(address(start) % kHugePage, 0u);
      const size_t rounded = hugePageRounded(size);
      EXPECT_TRUE(mapped(start, rounded));
      EXPECT_EQ(start[0], 0);
      EXPECT_EQ(start[rounded - 1], 0);
      start[rounded - 1] = 1;
      unmapHugePages(start, size);
      EXPECT_TRUE(unmapped(start, rounded));
    }
  }
  EXPECT_EQ(mapHugePages(0), nullptr);
  EXPECT_EQ(mapHugePages(SIZE_MAX), nullptr);
}

int handlerCalls = 0;

// Fails three times, calling the new-handler each time, and throws once the
// handler has removed itself; a block that can be had needs no handler.
TEST(LargeBlocks, FailedAllocationCallsTheNewHandlerUntilItIsRemoved) {
  handlerCalls = 0;
  std::new_handler previous = std::set_new_handler([] {
    if (++handlerCalls == 3) std::set_new_handler(nullptr);
  });
  EXPECT_EQ(allocateBlock(SIZE_MAX - 8), nullptr);
  EXPECT_THROW(allocateBlockOrThrow(SIZE_MAX - 8), std::bad_alloc);
  EXPECT_EQ(handlerCalls, 3);

  std::set_new_handler([] { ++handlerCalls; });
  void* block = allocateBlockOrThrow(2 * kLargeBlock);
  ASSERT_NE(block, nullptr);
  releaseBlock(block);
  EXPECT_EQ(handlerCalls, 3);
  std::set_new_handler(previous);
}

}  // namespace
}  // namespace tavix::memory
