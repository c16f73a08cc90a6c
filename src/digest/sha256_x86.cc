// SHA-256 with the x86 SHA extensions. Only this file's compression function
// is compiled for those instructions; the rest of the program stays generic
// x86-64, and `hash` calls this path only after cpuid has confirmed them.

#include "digest/sha256.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "digest/sha256_blocks.h"

namespace tavix::SHA256Digest {
namespace {

// The instructions keep the state as two vectors, ABEF and CDGH (A in the
// highest lane). Each sha256rnds2 does two rounds, taking the two round
// inputs (message word plus constant) from the low half of its third operand;
// sha256msg1 and sha256msg2 extend the message schedule four words at a time.
__attribute__((target("sha,sse4.1"))) void compressBlocks(uint32_t state[8], const uint8_t* blocks,
                                                           size_t count) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const auto* constants = reinterpret_cast<const __m128i*>(detail::roundConstants);

  // From DCBA / HGFE (A in the lowest lane) to ABEF / CDGH.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

  for (; count != 0; --count, blocks += 64) {
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    // Four schedule vectors, used round-robin: w[g % 4] holds the message
    // words of rounds 4g .. 4g+3.
    __m128i w[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i& current = w[g % 4];
      if (g < 4) {
        current = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), byteSwap);
      }
      __m128i input = _mm_add_epi32(current, _mm_load_si128(constants + g));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, input);
      if (g >= 3 && g <= 14) {
        // Finish the words of rounds 4(g+1) .. 4(g+1)+3.
        __m128i& next = w[(g + 1) % 4];
        next = _mm_add_epi32(next, _mm_alignr_epi8(current, w[(g + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, current);
      }
      input = _mm_shuffle_epi32(input, 0x0e);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, input);
      if (g >= 1 && g <= 12) {
        // Start the words of rounds 4(g+3) .. 4(g+3)+3.
        __m128i& previous = w[(g + 3) % 4];
        previous = _mm_sha256msg1_epu32(previous, current);
      }
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }

  // Back from ABEF / CDGH to DCBA / HGFE.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  dcba = _mm_blend_epi16(feba, dchg, 0xf0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

}  // namespace

// Compiled without the instructions' target, so that the declaration every
// caller sees is an ordinary function.
void detail::compressShaNi(uint32_t state[8], const uint8_t* blocks, size_t count) {
  compressBlocks(state, blocks, count);
}

}  // namespace tavix::SHA256Digest

#endif  // defined(__x86_64__)
