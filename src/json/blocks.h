#pragma once
// Sixteen bytes at a time: the byte comparisons with which the JSON reader
// and writer look for the bytes a string cannot hold as they are. SSE2 on
// x86-64, NEON on arm64; elsewhere the callers go a byte at a time.

#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#define TAVIX_JSON_BLOCKS 1
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#define TAVIX_JSON_BLOCKS 1
#else
#define TAVIX_JSON_BLOCKS 0
#endif

namespace tavix::json::blocks {

#if defined(__SSE2__)

// Sixteen bytes, or the outcome of a comparison: 0xFF in each byte that matched.
struct Block {
  __m128i v;
};
inline Block load(const char* p) { return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))}; }
inline void store(char* p, Block b) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b.v); }
inline Block splat(char c) { return {_mm_set1_epi8(c)}; }
inline Block operator|(Block a, Block b) { return {_mm_or_si128(a.v, b.v)}; }
inline Block equal(Block a, Block b) { return {_mm_cmpeq_epi8(a.v, b.v)}; }
// The bytes below 0x20, taken as unsigned.
inline Block control(Block a) {
  const __m128i last = _mm_set1_epi8(0x1F);
  return {_mm_cmpeq_epi8(_mm_min_epu8(a.v, last), a.v)};
}
// The position of the first matched byte, or 16 when none matched.
inline unsigned first(Block m) {
  const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m.v));
  return mask == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(mask));
}

#elif defined(__ARM_NEON) && defined(__aarch64__)

struct Block {
  uint8x16_t v;
};
inline Block load(const char* p) { return {vld1q_u8(reinterpret_cast<const uint8_t*>(p))}; }
inline void store(char* p, Block b) { vst1q_u8(reinterpret_cast<uint8_t*>(p), b.v); }
inline Block splat(char c) { return {vdupq_n_u8(static_cast<uint8_t>(c))}; }
inline Block operator|(Block a, Block b) { return {vorrq_u8(a.v, b.v)}; }
inline Block equal(Block a, Block b) { return {vceqq_u8(a.v, b.v)}; }
inline Block control(Block a) { return {vcltq_u8(a.v, vdupq_n_u8(0x20))}; }
// NEON has no byte mask: each byte's outcome is narrowed to four bits of a
// 64-bit word, in order.
inline unsigned first(Block m) {
  const uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(m.v), 4);
  const uint64_t mask = vget_lane_u64(vreinterpret_u64_u8(nibbles), 0);
  return mask == 0 ? 16 : static_cast<unsigned>(__builtin_ctzll(mask)) / 4;
}

#endif

}  // namespace tavix::json::blocks

namespace tavix::json {
// writeString's escaping a byte at a time, as a processor without block
// comparisons runs it: for tests, which compare the two.
void writeStringBytewise(std::string_view text, std::string& out, bool escapeSlash);
}  // namespace tavix::json
