// SHA-256 with the ARMv8 SHA-256 instructions. Only this file's compression
// function is compiled for them, so the rest of the program runs on any
// ARMv8 processor; `hash` calls this path only after the operating system
// has confirmed the instructions.

#include "digest/sha256.h"

#if defined(__aarch64__)

#include <arm_neon.h>

#include "digest/sha256_blocks.h"

// Where the compiler's baseline already includes the instructions (as it does
// for every Apple processor), no attribute is needed.
#if defined(__ARM_FEATURE_SHA2)
#define TAVIX_TARGET_SHA2
#elif defined(__clang__)
#define TAVIX_TARGET_SHA2 __attribute__((target("sha2")))
#else
#define TAVIX_TARGET_SHA2 __attribute__((target("+crypto")))
#endif

namespace tavix::SHA256Digest {
namespace {

// The instructions keep the state as two vectors, ABCD and EFGH (A in the
// lowest lane), exactly as it is stored. sha256h and sha256h2 do four rounds
// together, updating ABCD and EFGH from the four round inputs (message word
// plus constant); sha256su0 and sha256su1 extend the message schedule four
// words at a time.
TAVIX_TARGET_SHA2 void compressBlocks(uint32_t state[8], const uint8_t* blocks, size_t count) {
  uint32x4_t abcd = vld1q_u32(state);
  uint32x4_t efgh = vld1q_u32(state + 4);

  for (; count != 0; --count, blocks += 64) {
    const uint32x4_t abcdBefore = abcd;
    const uint32x4_t efghBefore = efgh;
    // Four schedule vectors, used round-robin: w[g % 4] holds the message
    // words of rounds 4g .. 4g+3. The block's words are big-endian.
    uint32x4_t w[4];
    for (int i = 0; i < 4; ++i) w[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 16 * i)));
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      const uint32x4_t input = vaddq_u32(w[g % 4], vld1q_u32(detail::roundConstants + 4 * g));
      if (g < 12) {
        // The words of rounds 4(g+4) .. 4(g+4)+3 take the place of these.
        w[g % 4] = vsha256su1q_u32(vsha256su0q_u32(w[g % 4], w[(g + 1) % 4]), w[(g + 2) % 4], w[(g + 3) % 4]);
      }
      const uint32x4_t abcdBeforeRounds = abcd;
      abcd = vsha256hq_u32(abcd, efgh, input);
      efgh = vsha256h2q_u32(efgh, abcdBeforeRounds, input);
    }
    abcd = vaddq_u32(abcd, abcdBefore);
    efgh = vaddq_u32(efgh, efghBefore);
  }

  vst1q_u32(state, abcd);
  vst1q_u32(state + 4, efgh);
}

}  // namespace

// Compiled without the instructions' target, so that the declaration every
// caller sees is an ordinary function.
void detail::compressArmv8(uint32_t state[8], const uint8_t* blocks, size_t count) {
  compressBlocks(state, blocks, count);
}

}  // namespace tavix::SHA256Digest

#endif  // defined(__aarch64__)
