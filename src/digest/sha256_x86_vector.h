#pragma once

// The x86 vector paths' compression function, as a template over the vector
// width: with 128-bit vectors it compresses one block at a time, with 256-bit
// vectors (AVX2) two, the first block's words in each vector's low half and
// the second's in its high half.
//
// The message schedule is computed four words at a time with vector
// instructions, for every block of the group together, and stored as words
// plus round constants; the rounds are integer code that adds each stored
// word in. The schedule of the first block's round group g + 4 is computed
// beside that block's rounds of group g, so that the vector and integer units
// work at once; the other block's rounds then find their words ready.
//
// Each including file compiles this for its own instructions: everything has
// internal linkage, and the file includes it after its target pragma.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "digest/sha256_blocks.h"
#include "digest/sha256_rounds.h"

namespace tavix::SHA256Digest::detail {
namespace {

// The vector operations the schedule needs, for each width. Shifts and
// shuffles act on each 128-bit half on its own, so the one schedule serves
// one block per half. (The templates below take these structs rather than
// the vector types themselves, whose attributes a template argument drops.)
struct Vector128 {
  using Vector = __m128i;
  static constexpr int blocks = 1;
  static __m128i add(__m128i x, __m128i y) { return _mm_add_epi32(x, y); }
  static __m128i exclusiveOr(__m128i x, __m128i y) { return _mm_xor_si128(x, y); }
  template <int n>
  static __m128i shiftRight32(__m128i x) { return _mm_srli_epi32(x, n); }
  template <int n>
  static __m128i shiftLeft32(__m128i x) { return _mm_slli_epi32(x, n); }
  template <int n>
  static __m128i shiftRight64(__m128i x) { return _mm_srli_epi64(x, n); }
  // The four words from the second of x's words to the first of y's.
  static __m128i fromSecondWord(__m128i x, __m128i y) { return _mm_alignr_epi8(y, x, 4); }
  template <int order>
  static __m128i shuffleWords(__m128i x) { return _mm_shuffle_epi32(x, order); }
  static __m128i shuffleBytes(__m128i x, __m128i order) { return _mm_shuffle_epi8(x, order); }
  // The same 16 bytes in each half.
  static __m128i repeat(const void* bytes) { return _mm_load_si128(static_cast<const __m128i*>(bytes)); }
  // Bytes `offset` .. `offset` + 15 of each block.
  static __m128i load(const uint8_t* blocks, size_t offset) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + offset));
  }
  static void store(uint32_t* words, __m128i x) { _mm_store_si128(reinterpret_cast<__m128i*>(words), x); }
};

// Defined only in the file compiled for AVX2.
#if defined(TAVIX_SHA256_AVX2)
struct Vector256 {
  using Vector = __m256i;
  static constexpr int blocks = 2;
  static __m256i add(__m256i x, __m256i y) { return _mm256_add_epi32(x, y); }
  static __m256i exclusiveOr(__m256i x, __m256i y) { return _mm256_xor_si256(x, y); }
  template <int n>
  static __m256i shiftRight32(__m256i x) { return _mm256_srli_epi32(x, n); }
  template <int n>
  static __m256i shiftLeft32(__m256i x) { return _mm256_slli_epi32(x, n); }
  template <int n>
  static __m256i shiftRight64(__m256i x) { return _mm256_srli_epi64(x, n); }
  static __m256i fromSecondWord(__m256i x, __m256i y) { return _mm256_alignr_epi8(y, x, 4); }
  template <int order>
  static __m256i shuffleWords(__m256i x) { return _mm256_shuffle_epi32(x, order); }
  static __m256i shuffleBytes(__m256i x, __m256i order) { return _mm256_shuffle_epi8(x, order); }
  static __m256i repeat(const void* bytes) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(static_cast<const __m128i*>(bytes)));
  }
  static __m256i load(const uint8_t* blocks, size_t offset) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + offset));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 64 + offset));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
  }
  static void store(uint32_t* words, __m256i x) { _mm256_store_si256(reinterpret_cast<__m256i*>(words), x); }
};
#endif

// Byte orders for shuffleBytes, 16 bytes each, repeated in each half.
// Each 32-bit word's bytes reversed: the block's words are big-endian.
alignas(16) constexpr uint8_t wordByteSwap[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};
// Words 0 and 2 moved to 0 and 1, zeros in 2 and 3 (0x80 gives a zero byte).
alignas(16) constexpr uint8_t evenWordsLow[16] = {0, 1, 2, 3, 8, 9, 10, 11, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
// Words 0 and 2 moved to 2 and 3, zeros in 0 and 1.
alignas(16) constexpr uint8_t evenWordsHigh[16] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0, 1, 2, 3, 8, 9, 10, 11};

// sigma1 of words 0 and 2 of x, each given twice as a 64-bit lane (x holds
// w, w, v, v): shifting the lane right by 17 leaves w rotated right by 17 in
// its low word, so two 64-bit shifts and one 32-bit shift give the three terms
// of both words at once. The results are in words 0 and 2.
template <class V, class Vector = typename V::Vector>
[[gnu::always_inline]] inline Vector smallSigma1OfPairs(Vector x) {
  return V::exclusiveOr(V::exclusiveOr(V::template shiftRight32<10>(x), V::template shiftRight64<17>(x)),
                        V::template shiftRight64<19>(x));
}

// The working variables, a to h. Round i calls variable k (a = 0) what is
// stored as word (k - i) mod 8: rather than moving the eight variables
// along, each round writes only two of them and the next round renames them
// all. (Named members rather than an array: the compiler keeps these in
// registers across the loops, where it kept an array in memory.)
struct WorkingVariables {
  uint32_t a, b, c, d, e, f, g, h;
};

template <int k>
[[gnu::always_inline]] inline uint32_t& word(WorkingVariables& v) {
  constexpr int n = k & 7;
  if constexpr (n == 0) return v.a;
  if constexpr (n == 1) return v.b;
  if constexpr (n == 2) return v.c;
  if constexpr (n == 3) return v.d;
  if constexpr (n == 4) return v.e;
  if constexpr (n == 5) return v.f;
  if constexpr (n == 6) return v.g;
  if constexpr (n == 7) return v.h;
}

// Round i of a block.
template <int i>
[[gnu::always_inline]] inline void round(WorkingVariables& v, const uint32_t& constantPlusWord) {
  detail::round(word<8 - i>(v), word<9 - i>(v), word<10 - i>(v), word<11 - i>(v), word<12 - i>(v), word<13 - i>(v),
                word<14 - i>(v), word<15 - i>(v), constantPlusWord);
}

// Rounds 4j .. 4j + 3 of a pass of 16 (j = 0 .. 3), from the words of group
// `words` (constant plus word, one per round), each beside a quarter of the
// computation of the next four message words of each block: x0 .. x3 hold
// words t - 16 .. t - 1, and the result is words t .. t + 3, where
//   w[t] = sigma1(w[t-2]) + w[t-7] + sigma0(w[t-15]) + w[t-16],
// and then those words plus their constants go to `into`. The vector and
// integer instructions are interleaved finely, as the published code for
// these processors does, so that neither kind waits behind a long run of the
// other's.
template <class V, int j, class Vector = typename V::Vector>
[[gnu::always_inline]] inline Vector fourRoundsAndSchedule(WorkingVariables& v, const uint32_t* words,
                                                           Vector x0, Vector x1, Vector x2, Vector x3, Vector low,
                                                           Vector high, const uint32_t* constants, uint32_t* into) {
  // sigma0 of words t - 15 .. t - 12: rotations by 7 and 18 and a shift by
  // 3, from shifts alone.
  const Vector back15 = V::fromSecondWord(x0, x1);
  Vector sigma0 = V::exclusiveOr(V::template shiftRight32<7>(back15), V::template shiftLeft32<25>(back15));
  sigma0 = V::exclusiveOr(sigma0, V::template shiftRight32<18>(back15));
  round<4 * j + 0>(v, words[0]);
  sigma0 = V::exclusiveOr(sigma0, V::template shiftLeft32<14>(back15));
  sigma0 = V::exclusiveOr(sigma0, V::template shiftRight32<3>(back15));
  Vector sum = V::add(V::add(x0, V::fromSecondWord(x2, x3)), sigma0);  // + words t - 7 .. t - 4
  round<4 * j + 1>(v, words[1]);
  // Words t and t + 1, from words t - 2 and t - 1.
  sum = V::add(sum, V::shuffleBytes(smallSigma1OfPairs<V>(V::template shuffleWords<0xfa>(x3)), low));
  round<4 * j + 2>(v, words[2]);
  // Words t + 2 and t + 3, from words t and t + 1.
  const Vector next = V::add(sum, V::shuffleBytes(smallSigma1OfPairs<V>(V::template shuffleWords<0x50>(sum)), high));
  V::store(into, V::add(next, V::repeat(constants)));
  round<4 * j + 3>(v, words[3]);
  return next;
}

template <int j>
[[gnu::always_inline]] inline void fourRounds(WorkingVariables& v, const uint32_t* words) {
  round<4 * j + 0>(v, words[0]);
  round<4 * j + 1>(v, words[1]);
  round<4 * j + 2>(v, words[2]);
  round<4 * j + 3>(v, words[3]);
}

[[gnu::always_inline]] inline void addInto(uint32_t state[8], WorkingVariables& v) {
  v.a = state[0] += v.a;
  v.b = state[1] += v.b;
  v.c = state[2] += v.c;
  v.d = state[3] += v.d;
  v.e = state[4] += v.e;
  v.f = state[5] += v.f;
  v.g = state[6] += v.g;
  v.h = state[7] += v.h;
}

// Compresses V::blocks consecutive blocks.
template <class V>
[[gnu::always_inline]] inline void compressGroup(uint32_t state[8], const uint8_t* blocks) {
  using Vector = typename V::Vector;
  constexpr int lanes = V::blocks;
  constexpr int group = 4 * lanes;  // the words of four rounds of every block
  // Constant plus word, for round group g (rounds 4g .. 4g + 3) of block l
  // at wordsPlusConstants[group * g + 4 * l]: one vector store per group.
  alignas(32) uint32_t wordsPlusConstants[64 * lanes];
  const Vector byteSwap = V::repeat(wordByteSwap);
  const Vector low = V::repeat(evenWordsLow);
  const Vector high = V::repeat(evenWordsHigh);

  Vector x0 = V::shuffleBytes(V::load(blocks, 0), byteSwap);
  Vector x1 = V::shuffleBytes(V::load(blocks, 16), byteSwap);
  Vector x2 = V::shuffleBytes(V::load(blocks, 32), byteSwap);
  Vector x3 = V::shuffleBytes(V::load(blocks, 48), byteSwap);
  V::store(wordsPlusConstants, V::add(x0, V::repeat(roundConstants)));
  V::store(wordsPlusConstants + group, V::add(x1, V::repeat(roundConstants + 4)));
  V::store(wordsPlusConstants + 2 * group, V::add(x2, V::repeat(roundConstants + 8)));
  V::store(wordsPlusConstants + 3 * group, V::add(x3, V::repeat(roundConstants + 12)));

  // The rounds read the words back from memory, one add with a memory
  // operand each. Left to itself the compiler would forward them from the
  // vector registers with vpextrd, two operations each, on the port the
  // shuffles need too: hiding the array's identity behind an empty asm makes
  // it load them.
  const uint32_t* stored = wordsPlusConstants;
  __asm__("" : "+r"(stored));

  WorkingVariables v{state[0], state[1], state[2], state[3], state[4], state[5], state[6], state[7]};
  // The first block, in three passes of 16 rounds, each beside the schedule
  // of the 16 words after the ones it uses; then its last 16 rounds. The
  // passes are a loop, not unrolled: every round written out would be
  // several thousand instructions, more than the cache of decoded
  // instructions holds on the processors this code is for (about 1,500 on
  // Intel's from 2015 to 2020), and decoding them afresh slows the rounds.
#pragma GCC unroll 1
  for (int pass = 0; pass < 3; ++pass) {
    const uint32_t* constants = roundConstants + 16 * (pass + 1);
    uint32_t* into = wordsPlusConstants + 4 * group * (pass + 1);
    const uint32_t* words = stored + 4 * group * pass;
    x0 = fourRoundsAndSchedule<V, 0>(v, words, x0, x1, x2, x3, low, high, constants, into);
    x1 = fourRoundsAndSchedule<V, 1>(v, words + group, x1, x2, x3, x0, low, high, constants + 4,
                                     into + group);
    x2 = fourRoundsAndSchedule<V, 2>(v, words + 2 * group, x2, x3, x0, x1, low, high, constants + 8,
                                     into + 2 * group);
    x3 = fourRoundsAndSchedule<V, 3>(v, words + 3 * group, x3, x0, x1, x2, low, high, constants + 12,
                                     into + 3 * group);
  }
  fourRounds<0>(v, stored + 12 * group);
  fourRounds<1>(v, stored + 13 * group);
  fourRounds<2>(v, stored + 14 * group);
  fourRounds<3>(v, stored + 15 * group);
  addInto(state, v);

  // The other blocks, from the words already computed.
  for (int l = 1; l < lanes; ++l) {
#pragma GCC unroll 1
    for (int pass = 0; pass < 4; ++pass) {
      const uint32_t* words = stored + 4 * group * pass + 4 * l;
      fourRounds<0>(v, words);
      fourRounds<1>(v, words + group);
      fourRounds<2>(v, words + 2 * group);
      fourRounds<3>(v, words + 3 * group);
    }
    addInto(state, v);
  }
}

}  // namespace
}  // namespace tavix::SHA256Digest::detail
