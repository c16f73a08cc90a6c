#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavix {

// SHA-256, over a whole byte sequence in one call (`hash`) or over bytes given
// in pieces (`Hasher`), for a caller that makes the text as it goes and never
// holds it whole.
//
// Both use the fastest implementation this processor supports, picked once,
// on first use; the named implementations below exist so that tests and
// benchmarks can run each one explicitly. All of them give identical bytes.
namespace SHA256Digest {

using Digest = std::array<uint8_t, 32>;

// The 32-byte digest: the eight state words, each most significant byte first.
Digest hash(std::string_view bytes);

// The digest of `hash` as 64 lower-case hexadecimal characters.
std::string hex(std::string_view bytes);
// A digest as 64 lower-case hexadecimal characters.
std::string hex(const Digest& digest);

// The implementations `hash` picks from:
//   portable       plain C++, for any processor
//   shaExtensions  the x86 SHA extensions
//   avx2           x86 without them: the message schedule of two blocks at a
//                  time in AVX2 vectors, the rounds with BMI2's rorx
//   ssse3          x86 without them nor AVX2: the schedule in SSSE3 vectors
//   armv8          the ARMv8 SHA-256 instructions
enum class Implementation { portable, shaExtensions, avx2, ssse3, armv8 };

// The one `hash` uses on this processor: the processor's SHA-256 instructions
// where it has them, else on x86 the widest vector path it can run, the plain
// C++ core otherwise.
Implementation fastestImplementation();

// SHA-256 of a byte sequence given in pieces, in order: `update` with each
// piece (of any length, empty too), then `finish`. However the bytes are cut,
// the digest is the one `hash` gives for them whole. Whole 64-byte blocks are
// compressed straight from the caller's bytes; only a block's worth is kept
// between calls, so a short piece costs a copy of its bytes and no more.
class Hasher {
 public:
  // With the implementation `hash` uses.
  Hasher();
  // With the named implementation, which this processor must have (see
  // hasShaExtensions, hasAvx2Bmi2, hasSsse3 and hasArmv8Sha256; elsewhere it
  // faults with an illegal instruction). std::invalid_argument for one this build lacks.
  explicit Hasher(Implementation implementation);

  void update(std::string_view bytes) {
    if (bytes.size() < sizeof pending_ - pendingSize_) {
      if (bytes.empty()) return;  // (an empty view may hold no address at all)
      std::memcpy(pending_ + pendingSize_, bytes.data(), bytes.size());
      pendingSize_ += bytes.size();
      return;
    }
    absorb(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  // The digest of every byte given since construction or the last finish;
  // the hasher then starts again from no bytes.
  Digest finish();

  // Folds `count` consecutive 64-byte blocks into the eight state words.
  using Compress = void (*)(uint32_t state[8], const uint8_t* blocks, size_t count);

 private:
  void absorb(const uint8_t* bytes, size_t size);
  void reset();

  Compress compress_;
  uint32_t state_[8];
  uint64_t compressed_ = 0;  // bytes folded into the state so far
  size_t pendingSize_ = 0;
  // Bytes given but not yet compressed: always fewer than a block.
  alignas(16) uint8_t pending_[64];
};

// The plain C++ implementation; runs on every processor.
Digest hashPortable(std::string_view bytes);

// True when the processor has the x86 SHA extensions (and the SSSE3 and
// SSE4.1 instructions that the SHA-extensions path also uses).
bool hasShaExtensions();

// True when the processor has AVX2, BMI1 and BMI2 and the operating system
// saves the 256-bit vector registers.
bool hasAvx2Bmi2();

// True when the processor has SSSE3.
bool hasSsse3();

// True when the processor has the ARMv8 SHA-256 instructions, as the
// operating system reports them.
bool hasArmv8Sha256();

#if defined(__x86_64__)
// The x86 SHA-extensions implementation. Only call it when
// hasShaExtensions() is true; elsewhere it faults with an illegal instruction.
Digest hashShaNi(std::string_view bytes);
// The x86 vector implementations. Only call them when hasAvx2Bmi2() or
// hasSsse3(), in turn, is true.
Digest hashAvx2(std::string_view bytes);
Digest hashSsse3(std::string_view bytes);
#endif

#if defined(__aarch64__)
// The ARMv8 SHA-256 implementation. Only call it when hasArmv8Sha256() is
// true; elsewhere it faults with an illegal instruction.
Digest hashArmv8(std::string_view bytes);
#endif

}  // namespace SHA256Digest
}  // namespace tavix
