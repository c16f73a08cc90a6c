#pragma once
// Large blocks of memory, mapped on their own and, where the system supports
// it, backed by huge pages: a request of several megabytes then touches a
// handful of pages instead of thousands, which is most of its cost on
// machines where a page fault is expensive.
//
// Two uses: mapHugePages for a fixed reservation (the serve loop's input
// buffer), and allocateBlock/releaseBlock for an allocator that serves
// blocks of kLargeBlock bytes or more from such mappings and smaller ones
// from malloc (the receiver's operator new).

#include <cstddef>

// Whether a program may replace operator new with allocateBlock: not under
// AddressSanitizer, which must see every allocation itself. GCC says so with
// __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TAVIX_REPLACE_OPERATOR_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVIX_REPLACE_OPERATOR_NEW 0
#endif
#endif
#ifndef TAVIX_REPLACE_OPERATOR_NEW
#define TAVIX_REPLACE_OPERATOR_NEW 1
#endif

namespace tavix::memory {

// The size of a huge page on the systems we run on (x86-64 and arm64 with
// 4 KiB base pages). Only used to place mappings; any other size merely means
// fewer huge pages.
inline constexpr size_t kHugePage = size_t{2} << 20;
// Blocks of at least this many bytes are mapped on their own.
inline constexpr size_t kLargeBlock = size_t{1} << 20;

// `size` rounded up to whole huge pages.
constexpr size_t hugePageRounded(size_t size) { return (size + kHugePage - 1) / kHugePage * kHugePage; }

// Maps hugePageRounded(size) bytes of zeroed, writable memory that start on a
// huge-page boundary, and asks for huge pages. `reserveOnly`: no swap space is
// reserved (pages count only once touched). Nothing on failure.
void* mapHugePages(size_t size, bool reserveOnly = false) noexcept;
// Gives back a mapping made by mapHugePages with the same size.
void unmapHugePages(void* start, size_t size) noexcept;

// A block of `size` bytes aligned for any object (16 bytes): mapped on its
// own from kLargeBlock bytes on, from malloc below. Nothing on failure.
void* allocateBlock(size_t size) noexcept;
// Releases a block from allocateBlock (nothing for a null pointer).
void releaseBlock(void* block) noexcept;
// allocateBlock for operator new: on failure, calls the new-handler and tries
// again for as long as one is installed, then throws std::bad_alloc.
void* allocateBlockOrThrow(size_t size);
// How many bytes of mapping hold the block: 0 for a block from malloc.
size_t mappedSize(const void* block) noexcept;

}  // namespace tavix::memory
