// White space: the White_Space set, trimming, splitting and joining.

#include "text/unicode_text.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "text/text_internal.h"

namespace tavix::text {

using namespace internal;

namespace {

template <typename Predicate>
std::string_view trimWith(std::string_view t, Predicate inSet) {
  size_t begin = 0;
  while (begin < t.size()) {
    size_t next = begin;
    if (!inSet(decodeNext(t, next))) break;
    begin = next;
  }
  size_t end = t.size();
  while (end > begin) {
    size_t previous = end;
    if (!inSet(decodePrevious(t, previous))) break;
    end = previous;
  }
  return t.substr(begin, end - begin);
}

}  // namespace

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x20: case 0xA0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimWhiteSpace(std::string_view utf8) { return trimWith(utf8, isWhiteSpace); }

std::string_view trimSpaces(std::string_view utf8) { return trimWith(utf8, isSpace); }

std::vector<std::string_view> splitWhiteSpace(std::string_view utf8) {
  std::vector<std::string_view> pieces;
  size_t pieceStart = 0, i = 0;
  while (i < utf8.size()) {
    size_t at = i;
    if (isWhiteSpace(decodeNext(utf8, i))) {
      if (at > pieceStart) pieces.push_back(utf8.substr(pieceStart, at - pieceStart));
      pieceStart = i;
    }
  }
  if (utf8.size() > pieceStart) pieces.push_back(utf8.substr(pieceStart));
  return pieces;
}

namespace {

// Where a run of white space may need rewriting, found a block of bytes at a
// time: every byte below 0x20 (the ASCII white space other than U+0020 among
// them), every lead byte that may start non-ASCII white space (0xC2, 0xE1 to
// 0xE3; 0xE0 too, for fewer comparisons), and every U+0020 whose next byte is
// one of those or a second U+0020 (a lone space between two pieces stays as
// it is). Other non-ASCII characters, continuation bytes included, are never
// marked. A mark on a byte that needs nothing is allowed (each is looked at
// exactly); a byte that needs a look is never left unmarked.
//
// Eight bytes at a time, in a 64-bit word: (x - n) & ~x & 0x80 marks every
// byte of x below n (n at most 0x80); the borrow of a marked byte may also
// mark an ASCII byte or a lead byte above it, never a continuation byte.
inline uint64_t joinStops(uint64_t word, uint64_t next) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  const auto below = [](uint64_t x, uint64_t n) { return (x - ones * n) & ~x & kHighBits; };
  const auto leads = [&](uint64_t x) { return below(x ^ (ones * 0xC2), 1) | below((x & (ones * 0xFC)) ^ (ones * 0xE0), 1); };
  const uint64_t spaces = below(word ^ (ones * 0x20), 1);
  return below(word, 0x20) | leads(word) | (spaces & (below(next, 0x21) | leads(next)));
}

// The byte offset, within its word, of the first marked byte.
inline size_t firstMarked(uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) return static_cast<size_t>(std::countr_zero(marks)) / 8;
  return static_cast<size_t>(std::countl_zero(marks)) / 8;
}

#if defined(__SSE2__)
#define TAVIX_TEXT_BLOCKS 1
// Sixteen bytes at a time: the offset of the first marked byte of the block
// at p (the next byte read too), or 16.
inline size_t firstJoinStop16(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const auto leads = [](__m128i v) {
    return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xC2))),
                        _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFC))),
                                       _mm_set1_epi8(static_cast<char>(0xE0))));
  };
  const __m128i controls = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
  const __m128i spaces = _mm_cmpeq_epi8(x, _mm_set1_epi8(0x20));
  const __m128i nextLow = _mm_cmpeq_epi8(_mm_min_epu8(y, _mm_set1_epi8(0x20)), y);
  const __m128i marks =
      _mm_or_si128(_mm_or_si128(controls, leads(x)), _mm_and_si128(spaces, _mm_or_si128(nextLow, leads(y))));
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(marks));
  return mask == 0 ? 16 : static_cast<size_t>(std::countr_zero(mask));
}
#elif defined(__ARM_NEON) && defined(__aarch64__)
#define TAVIX_TEXT_BLOCKS 1
inline size_t firstJoinStop16(const char* p) {
  const uint8x16_t x = vld1q_u8(reinterpret_cast<const uint8_t*>(p));
  const uint8x16_t y = vld1q_u8(reinterpret_cast<const uint8_t*>(p + 1));
  const auto leads = [](uint8x16_t v) {
    return vorrq_u8(vceqq_u8(v, vdupq_n_u8(0xC2)), vceqq_u8(vandq_u8(v, vdupq_n_u8(0xFC)), vdupq_n_u8(0xE0)));
  };
  const uint8x16_t controls = vcltq_u8(x, vdupq_n_u8(0x20));
  const uint8x16_t spaces = vceqq_u8(x, vdupq_n_u8(0x20));
  const uint8x16_t nextLow = vcleq_u8(y, vdupq_n_u8(0x20));
  const uint8x16_t marks = vorrq_u8(vorrq_u8(controls, leads(x)), vandq_u8(spaces, vorrq_u8(nextLow, leads(y))));
  // No byte mask on NEON: each byte's outcome narrowed to four bits, in order.
  const uint64_t mask = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(marks), 4)), 0);
  return mask == 0 ? 16 : static_cast<size_t>(std::countr_zero(mask)) / 4;
}
#else
#define TAVIX_TEXT_BLOCKS 0
#endif

// The first offset at or after i where a run of white space may need
// rewriting (see joinStops), or one whose byte is to be looked at anyway;
// n when there is none. Sixteen bytes at a time where the processor compares
// them at a time and kBlocks asks for it, then eight, then one.
template <bool kBlocks>
size_t nextJoinStop(const char* p, size_t i, size_t n) {
#if TAVIX_TEXT_BLOCKS
  if constexpr (kBlocks) {
    while (i + 17 <= n) {
      const size_t at = firstJoinStop16(p + i);
      if (at < 16) return i + at;
      i += 16;
    }
  }
#endif
  while (i + 9 <= n) {
    uint64_t word, next;
    std::memcpy(&word, p + i, 8);
    std::memcpy(&next, p + i + 1, 8);
    const uint64_t marks = joinStops(word, next);
    if (marks != 0) return i + firstMarked(marks);
    i += 8;
  }
  for (; i < n; ++i) {
    const auto byte = static_cast<unsigned char>(p[i]);
    if (byte <= 0x20 || byte >= 0x80) return i;
  }
  return n;
}

// The length of the White_Space code point at t[i], or 0 when none starts
// there. Outside ASCII, only lead bytes 0xC2, 0xE1, 0xE2 and 0xE3 begin one.
inline size_t whiteSpaceAt(std::string_view t, size_t i) {
  const auto byte = static_cast<unsigned char>(t[i]);
  if (byte < 0x80) return byte == ' ' || (byte >= 0x09 && byte <= 0x0d) ? 1 : 0;
  if (byte != 0xC2 && (byte < 0xE1 || byte > 0xE3)) return 0;
  size_t next = i;
  return isWhiteSpace(decodeNext(t, next)) ? next - i : 0;
}

// The length of the UTF-8 sequence that the lead byte starts (1 for a byte
// that starts none).
inline size_t sequenceLength(unsigned char lead) { return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

template <bool kBlocks>
void joinSpans(std::string_view utf8, SpanSink sink, void* context) {
  const char* const p = utf8.data();
  const size_t n = utf8.size();
  // A run at the start is dropped. (The scan below would pass over a lone
  // space there.)
  size_t i = 0;
  for (size_t width; i < n && (width = whiteSpaceAt(utf8, i)) != 0;) i += width;
  size_t span = i;  // where the part of the text not yet handed on starts
  while ((i = nextJoinStop<kBlocks>(p, i, n)) < n) {
    // A closer look at the byte at i.
    const size_t width = whiteSpaceAt(utf8, i);
    if (width == 0) {
      i += sequenceLength(static_cast<unsigned char>(p[i]));
      continue;
    }
    const size_t run = i;
    size_t end = i + width;
    while (end < n) {
      const size_t more = whiteSpaceAt(utf8, end);
      if (more == 0) break;
      end += more;
    }
    i = end;
    if (end == n) {
      // At the end: dropped.
      sink(context, utf8.substr(span, run - span));
      span = n;
    } else if (end - run != 1 || p[run] != ' ') {
      // Between two pieces: one space in its place.
      sink(context, utf8.substr(span, run - span));
      sink(context, " ");
      span = end;
    }
  }
  if (span < n) sink(context, utf8.substr(span));
}

}  // namespace

void joinWhiteSpacePieces(std::string_view utf8, SpanSink sink, void* context) {
  joinSpans<true>(utf8, sink, context);
}

void detail::joinWhiteSpacePiecesWordwise(std::string_view utf8, SpanSink sink, void* context) {
  joinSpans<false>(utf8, sink, context);
}

std::string joinWhiteSpacePieces(std::string_view utf8) {
  std::string joined;
  joined.reserve(utf8.size());
  joinWhiteSpacePieces(utf8, [&joined](std::string_view span) { joined += span; });
  return joined;
}

}  // namespace tavix::text
