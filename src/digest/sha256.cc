#include "digest/sha256.h"

#include <atomic>
#include <bit>

#include "digest/sha256_blocks.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace tavix::SHA256Digest {
namespace {

inline uint32_t loadBigEndian(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The compression function exactly as FIPS 180-4 writes it: the 64-word
// message schedule, then 64 rounds, then the sum into the state.
void compressPortable(uint32_t state[8], const uint8_t* blocks, size_t count) {
  using std::rotr;
  for (; count != 0; --count, blocks += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = loadBigEndian(blocks + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t bigSigma1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const uint32_t choose = (e & f) ^ (~e & g);
      const uint32_t t1 = h + bigSigma1 + choose + detail::roundConstants[i] + w[i];
      const uint32_t bigSigma0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = bigSigma0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

using HashFunction = Digest (*)(std::string_view);

Digest resolveAndHash(std::string_view bytes);

// The implementation that `hash` calls. It starts as the resolver, which
// replaces it with the best implementation on the first call, so every later
// call is one indirect call without a test. Constant-initialised, so it is
// valid even for callers that run during static initialisation. Relaxed
// atomics cost nothing here and make concurrent first calls well-defined:
// every thread stores the same value.
std::atomic<HashFunction> selected{&resolveAndHash};

Digest resolveAndHash(std::string_view bytes) {
  HashFunction best = &hashPortable;
#if defined(__x86_64__)
  if (hasShaExtensions()) best = &hashShaNi;
#endif
  selected.store(best, std::memory_order_relaxed);
  return best(bytes);
}

}  // namespace

Digest hashPortable(std::string_view bytes) { return detail::hashBlocks<compressPortable>(bytes); }

bool hasShaExtensions() {
#if defined(__x86_64__)
  static const bool supported = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
  }();
  return supported;
#else
  return false;
#endif
}

Digest hash(std::string_view bytes) { return selected.load(std::memory_order_relaxed)(bytes); }

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  const Digest digest = hash(bytes);
  std::string text(64, '\0');
  for (size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace tavix::SHA256Digest
