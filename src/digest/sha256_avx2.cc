// SHA-256 for x86 processors with AVX2 and BMI2 but without the SHA
// extensions: two blocks' message schedules computed together in 256-bit
// vectors, and rounds with BMI2's rorx (a rotation that neither reads nor
// writes the flags, nor overwrites its source, so it needs no copies). Only this
// file is compiled for those instructions; `hash` calls it only after cpuid
// has confirmed them and the operating system's saving of the vector state.

#include "digest/sha256.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "digest/sha256_blocks.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2")
#endif

#define TAVIX_SHA256_AVX2 1
#include "digest/sha256_x86_vector.h"

namespace tavix::SHA256Digest {
namespace {

void compressBlocks(uint32_t state[8], const uint8_t* blocks, size_t count) {
  for (; count >= 2; count -= 2, blocks += 128) detail::compressGroup<detail::Vector256>(state, blocks);
  // An odd last block on its own, with the same code in 128-bit vectors.
  if (count != 0) detail::compressGroup<detail::Vector128>(state, blocks);
}

}  // namespace
}  // namespace tavix::SHA256Digest

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace tavix::SHA256Digest {

// Compiled without the instructions' target, so that the declaration every
// caller sees is an ordinary function.
void detail::compressAvx2(uint32_t state[8], const uint8_t* blocks, size_t count) {
  compressBlocks(state, blocks, count);
}

}  // namespace tavix::SHA256Digest

#endif  // defined(__x86_64__)
