#pragma once

// The SHA-256 round, shared by the implementations that compute it with
// ordinary integer instructions (the portable core and the x86 vector paths,
// whose message schedule is vector code but whose rounds are not).
//
// Everything here has internal linkage: each implementation file compiles its
// own copy for the instructions it targets, and no copy built for one processor can stand in for
// another's at link time. Include it after any target pragma of the file.

#include <cstdint>

namespace tavix::SHA256Digest::detail {
namespace {

[[gnu::always_inline]] inline uint32_t rotateRight(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

[[gnu::always_inline]] inline uint32_t bigSigma0(uint32_t x) {
  return rotateRight(x, 2) ^ rotateRight(x, 13) ^ rotateRight(x, 22);
}
[[gnu::always_inline]] inline uint32_t bigSigma1(uint32_t x) {
  return rotateRight(x, 6) ^ rotateRight(x, 11) ^ rotateRight(x, 25);
}

// One round, with the eight working variables named by their place in this
// round. Instead of shifting the eight variables along, the caller passes them
// to the next round rotated by one place, so a round writes only two of them:
// `d` becomes the new e, `h` the new a. `constantPlusWord` is the round
// constant plus the message word.
//
// Choose(e, f, g) is written g ^ (e & (f ^ g)) and Majority(a, b, c) as
// ((a ^ b) & (b ^ c)) ^ b: one operation fewer each, and the a ^ b of one
// round is the b ^ c of the next, which the compiler computes once.
[[gnu::always_inline]] inline void round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f,
                                         uint32_t g, uint32_t& h, uint32_t constantPlusWord) {
  h += bigSigma1(e) + (g ^ (e & (f ^ g))) + constantPlusWord;
  d += h;
  h += bigSigma0(a) + (((a ^ b) & (b ^ c)) ^ b);
}

}  // namespace
}  // namespace tavix::SHA256Digest::detail
