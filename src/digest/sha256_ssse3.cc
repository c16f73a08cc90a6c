// SHA-256 for x86 processors with SSSE3 but neither AVX2 nor the SHA
// extensions: each block's message schedule computed four words at a time in
// 128-bit vectors beside the integer rounds. Only this file is compiled for
// SSSE3; `hash` calls it only after cpuid has confirmed it.

#include "digest/sha256.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "digest/sha256_blocks.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3")
#endif

#include "digest/sha256_x86_vector.h"

namespace tavix::SHA256Digest {
namespace {

void compressBlocks(uint32_t state[8], const uint8_t* blocks, size_t count) {
  for (; count != 0; --count, blocks += 64) detail::compressGroup<detail::Vector128>(state, blocks);
}

}  // namespace
}  // namespace tavix::SHA256Digest

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace tavix::SHA256Digest {

// Compiled without the instruction set's target, so that the declaration
// every caller sees is an ordinary function.
void detail::compressSsse3(uint32_t state[8], const uint8_t* blocks, size_t count) {
  compressBlocks(state, blocks, count);
}

}  // namespace tavix::SHA256Digest

#endif  // defined(__x86_64__)
