#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavix {

// SHA-256 over a whole byte sequence in one call. There is no streaming
// interface: every caller hashes a text it already holds in memory.
//
// `hash` picks the fastest implementation this processor supports, once, on
// first use; the named implementations below exist so that tests and
// benchmarks can run each one explicitly. All of them give identical bytes.
namespace SHA256Digest {

using Digest = std::array<uint8_t, 32>;

// The 32-byte digest: the eight state words, each most significant byte first.
Digest hash(std::string_view bytes);

// The digest of `hash` as 64 lower-case hexadecimal characters.
std::string hex(std::string_view bytes);

// The implementations `hash` picks from.
enum class Implementation { portable, shaExtensions, armv8 };

// The one `hash` uses on this processor: the processor's SHA-256 instructions
// where it has them, the plain C++ core otherwise.
Implementation fastestImplementation();

// The plain C++ implementation; runs on every processor.
Digest hashPortable(std::string_view bytes);

// True when the processor has the x86 SHA extensions (and the SSSE3 and
// SSE4.1 instructions that the SHA-extensions path also uses).
bool hasShaExtensions();

// True when the processor has the ARMv8 SHA-256 instructions, as the
// operating system reports them.
bool hasArmv8Sha256();

#if defined(__x86_64__)
// The x86 SHA-extensions implementation. Only call it when
// hasShaExtensions() is true; elsewhere it faults with an illegal instruction.
Digest hashShaNi(std::string_view bytes);
#endif

#if defined(__aarch64__)
// The ARMv8 SHA-256 implementation. Only call it when hasArmv8Sha256() is
// true; elsewhere it faults with an illegal instruction.
Digest hashArmv8(std::string_view bytes);
#endif

}  // namespace SHA256Digest
}  // namespace tavix
