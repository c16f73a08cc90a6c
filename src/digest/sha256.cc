#include "digest/sha256.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "digest/sha256_blocks.h"
#include "digest/sha256_rounds.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#ifndef HWCAP_SHA2
#define HWCAP_SHA2 (1 << 6)
#endif
#endif
#if defined(__aarch64__) && defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace tavix::SHA256Digest {
namespace {

// One 32-bit word stored most significant byte first, from any address.
inline uint32_t loadBigEndian(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::little) {
#if defined(__GNUC__) || defined(__clang__)
    word = __builtin_bswap32(word);
#else
    word = (word >> 24) | ((word >> 8) & 0xff00) | ((word << 8) & 0xff0000) | (word << 24);
#endif
  }
  return word;
}

inline uint32_t smallSigma0(uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
inline uint32_t smallSigma1(uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }

}  // namespace

// The compression function of FIPS 180-4, arranged for speed in plain C++:
// the rounds fully unrolled, and the message schedule kept as a rolling
// window of its last 16 words (w[i % 16]), each new word computed just
// before the round that uses it, in place of the 64-word array.
void detail::compressPortable(uint32_t state[8], const uint8_t* blocks, size_t count) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (; count != 0; --count, blocks += 64) {
    uint32_t w[16];
    // The word for round i. From round 16 on, it replaces the word of round
    // i - 16 in the window, which no later round needs.
    auto word = [&](int i) -> uint32_t {
      if (i < 16) return w[i] = loadBigEndian(blocks + 4 * i);
      return w[i & 15] += smallSigma1(w[(i - 2) & 15]) + w[(i - 7) & 15] + smallSigma0(w[(i - 15) & 15]);
    };
#pragma GCC unroll 8
    for (int i = 0; i < 64; i += 8) {
      round(a, b, c, d, e, f, g, h, roundConstants[i + 0] + word(i + 0));
      round(h, a, b, c, d, e, f, g, roundConstants[i + 1] + word(i + 1));
      round(g, h, a, b, c, d, e, f, roundConstants[i + 2] + word(i + 2));
      round(f, g, h, a, b, c, d, e, roundConstants[i + 3] + word(i + 3));
      round(e, f, g, h, a, b, c, d, roundConstants[i + 4] + word(i + 4));
      round(d, e, f, g, h, a, b, c, roundConstants[i + 5] + word(i + 5));
      round(c, d, e, f, g, h, a, b, roundConstants[i + 6] + word(i + 6));
      round(b, c, d, e, f, g, h, a, roundConstants[i + 7] + word(i + 7));
    }
    a = state[0] += a;
    b = state[1] += b;
    c = state[2] += c;
    d = state[3] += d;
    e = state[4] += e;
    f = state[5] += f;
    g = state[6] += g;
    h = state[7] += h;
  }
}

namespace {

// The compression function of the named implementation;
// std::invalid_argument for one this build lacks.
Hasher::Compress compressOf(Implementation implementation) {
  switch (implementation) {
    case Implementation::portable:
      return &detail::compressPortable;
    case Implementation::shaExtensions:
#if defined(__x86_64__)
      return &detail::compressShaNi;
#endif
      break;
    case Implementation::avx2:
#if defined(__x86_64__)
      return &detail::compressAvx2;
#endif
      break;
    case Implementation::ssse3:
#if defined(__x86_64__)
      return &detail::compressSsse3;
#endif
      break;
    case Implementation::armv8:
#if defined(__aarch64__)
      return &detail::compressArmv8;
#endif
      break;
  }
  throw std::invalid_argument("this build has no such SHA-256 implementation");
}

// The compression function of the fastest implementation, found once
// (fastestImplementation names only implementations this build has).
Hasher::Compress fastestCompress() {
  static const Hasher::Compress compress = compressOf(fastestImplementation());
  return compress;
}

Digest digestWith(Implementation implementation, std::string_view bytes) {
  Hasher hasher(implementation);
  hasher.update(bytes);
  return hasher.finish();
}

}  // namespace

Hasher::Hasher() : compress_(fastestCompress()) { reset(); }

Hasher::Hasher(Implementation implementation) : compress_(compressOf(implementation)) { reset(); }

void Hasher::reset() {
  std::memcpy(state_, detail::initialState, sizeof state_);
  compressed_ = 0;
  pendingSize_ = 0;
}

void Hasher::absorb(const uint8_t* bytes, size_t size) {
  if (pendingSize_ != 0) {
    // Complete the pending block first (update sent only a piece that does).
    const size_t fill = sizeof pending_ - pendingSize_;
    std::memcpy(pending_ + pendingSize_, bytes, fill);
    compress_(state_, pending_, 1);
    compressed_ += sizeof pending_;
    pendingSize_ = 0;
    bytes += fill;
    size -= fill;
  }
  // Whole blocks straight from the caller's bytes; the rest waits.
  const size_t whole = size / 64;
  if (whole != 0) {
    compress_(state_, bytes, whole);
    compressed_ += whole * 64;
  }
  pendingSize_ = size % 64;
  if (pendingSize_ != 0) std::memcpy(pending_, bytes + whole * 64, pendingSize_);
}

// The padding is the standard one: 0x80, zeros up to 56 bytes modulo 64,
// then the length in bits as a 64-bit big-endian integer; one block, or two
// when fewer than nine bytes are left in the pending one.
Digest Hasher::finish() {
  const uint64_t bitLength = (compressed_ + pendingSize_) << 3;
  alignas(16) uint8_t tail[128];
  std::memcpy(tail, pending_, pendingSize_);
  tail[pendingSize_] = 0x80;
  const size_t tailLength = pendingSize_ < 56 ? 64 : 128;
  std::memset(tail + pendingSize_ + 1, 0, tailLength - 8 - (pendingSize_ + 1));
  for (int i = 0; i < 8; ++i) tail[tailLength - 1 - i] = static_cast<uint8_t>(bitLength >> (8 * i));
  compress_(state_, tail, tailLength / 64);

  Digest digest;
  for (int i = 0; i < 8; ++i) {
    digest[4 * i + 0] = static_cast<uint8_t>(state_[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(state_[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(state_[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(state_[i]);
  }
  reset();
  return digest;
}

Digest hashPortable(std::string_view bytes) { return digestWith(Implementation::portable, bytes); }

#if defined(__x86_64__)
Digest hashShaNi(std::string_view bytes) { return digestWith(Implementation::shaExtensions, bytes); }
Digest hashAvx2(std::string_view bytes) { return digestWith(Implementation::avx2, bytes); }
Digest hashSsse3(std::string_view bytes) { return digestWith(Implementation::ssse3, bytes); }
#endif

#if defined(__aarch64__)
Digest hashArmv8(std::string_view bytes) { return digestWith(Implementation::armv8, bytes); }
#endif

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

bool hasAvx2Bmi2() {
#if defined(__x86_64__)
  static const bool supported = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool osSavesState = (ecx & (1u << 27)) != 0;  // OSXSAVE: xgetbv is usable
    const bool avx = (ecx & (1u << 28)) != 0;
    if (!osSavesState || !avx) return false;
    // The operating system saves and restores the SSE and AVX registers
    // (bits 1 and 2 of XCR0); without that, AVX instructions fault.
    unsigned xcr0 = 0, xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    if ((xcr0 & 0x6) != 0x6) return false;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    const bool bmi1 = (ebx & (1u << 3)) != 0;
    const bool avx2 = (ebx & (1u << 5)) != 0;
    const bool bmi2 = (ebx & (1u << 8)) != 0;
    return bmi1 && avx2 && bmi2;
  }();
  return supported;
#else
  return false;
#endif
}

bool hasSsse3() {
#if defined(__x86_64__)
  static const bool supported = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 9)) != 0;
  }();
  return supported;
#else
  return false;
#endif
}

bool hasArmv8Sha256() {
#if defined(__aarch64__) && defined(__linux__)
  static const bool supported = (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
  return supported;
#elif defined(__aarch64__) && defined(__APPLE__)
  static const bool supported = [] {
    int value = 0;
    size_t size = sizeof value;
    if (sysctlbyname("hw.optional.arm.FEAT_SHA256", &value, &size, nullptr, 0) == 0) return value != 0;
    // Systems too old to name the feature run only on processors that have
    // it, and the compiler says so when its baseline includes it.
#if defined(__ARM_FEATURE_SHA2)
    return true;
#else
    return false;
#endif
  }();
  return supported;
#elif defined(__aarch64__) && defined(__ARM_FEATURE_SHA2)
  return true;
#else
  return false;
#endif
}

Implementation fastestImplementation() {
  if (hasShaExtensions()) return Implementation::shaExtensions;
  if (hasArmv8Sha256()) return Implementation::armv8;
  if (hasAvx2Bmi2()) return Implementation::avx2;
  if (hasSsse3()) return Implementation::ssse3;
  return Implementation::portable;
}

Digest hash(std::string_view bytes) {
  Hasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string hex(std::string_view bytes) { return hex(hash(bytes)); }

std::string hex(const Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(64, '\0');
  for (size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace tavix::SHA256Digest
