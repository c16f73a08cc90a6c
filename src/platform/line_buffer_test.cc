#include "platform/line_buffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define TAVIX_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVIX_SANITIZED_BUILD 1
#endif
#endif

namespace tavix {
namespace {

// More address space than any machine has: reserving it fails for real.
constexpr size_t kBeyondAnyMachine = size_t{1} << 62;

// Whether the first `size` bytes hold the pattern fill() wrote.
bool holdsPattern(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != static_cast<char>(i * 7)) return false;
  }
  return true;
}
void fill(char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
}

TEST(LineBuffer, TheWholeReservationWhenItCanBeHad) {
  LineBuffer buffer(8'000'000, 4096);
  EXPECT_EQ(buffer.capacity(), 8'000'000u);
  std::memset(buffer.data(), 'x', buffer.capacity());  // every byte is writable
  char* data = buffer.data();
  EXPECT_TRUE(buffer.grow(20'000'000));  // never past the limit, and nothing to do
  EXPECT_EQ(buffer.capacity(), 8'000'000u);
  EXPECT_EQ(buffer.data(), data);
}

// Without room for the whole reservation the buffer starts small and grows
// with its bytes kept; a growth the memory cannot serve leaves it as it was,
// every byte of its capacity still there to be written.
TEST(LineBuffer, GrowsFromLittleAndAFailedGrowthChangesNothing) {
  LineBuffer buffer(kBeyondAnyMachine, 4096);
  ASSERT_EQ(buffer.capacity(), 4096u);
  EXPECT_EQ(buffer.limit(), kBeyondAnyMachine);
  fill(buffer.data(), 4096);

  ASSERT_TRUE(buffer.grow(1 << 20));
  ASSERT_GE(buffer.capacity(), size_t{1} << 20);
  EXPECT_TRUE(holdsPattern(buffer.data(), 4096));
  fill(buffer.data(), buffer.capacity());

#ifdef TAVIX_SANITIZED_BUILD
  GTEST_SKIP() << "the sanitizer's allocator stops the program on a request it cannot serve";
#endif
  char* const data = buffer.data();
  const size_t capacity = buffer.capacity();
  EXPECT_FALSE(buffer.grow(kBeyondAnyMachine / 2));
  EXPECT_EQ(buffer.data(), data);
  EXPECT_EQ(buffer.capacity(), capacity);
  EXPECT_TRUE(holdsPattern(buffer.data(), capacity));
  std::memset(buffer.data(), 'y', capacity);
}

}  // namespace
}  // namespace tavix
