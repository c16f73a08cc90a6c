#include "text/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tavix::text {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

inline bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }
inline bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
inline bool isCrLf(char a, char b) { return a == '\r' && b == '\n'; }

// The number of ASCII bytes at the start of [p, p + n), eight at a time.
size_t asciiRun(const char* p, size_t n) {
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & kHighBits) break;
    i += 8;
  }
  while (i < n && isAscii(p[i])) ++i;
  return i;
}

// ---------------------------------------------------------------------------
// ICU's character break iterator: one prototype per process, made on first
// use, and one clone per thread (break iterators keep position state). A text
// segmented while the thread's clone is already in use (a GraphemeBoundaries
// kept alive across other calls) gets a clone of its own.

const icu::BreakIterator& prototypeIterator() {
  static const icu::BreakIterator* const prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::BreakIterator* made = icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status);
    if (U_FAILURE(status) || made == nullptr) {
      throw std::runtime_error(std::string("ICU character break iterator unavailable: ") + u_errorName(status));
    }
    return made;
  }();
  return *prototype;
}

std::unique_ptr<icu::BreakIterator> cloneIterator() {
  std::unique_ptr<icu::BreakIterator> made(prototypeIterator().clone());
  if (!made) throw std::runtime_error("ICU character break iterator could not be cloned");
  return made;
}

struct ThreadIterator {
  std::unique_ptr<icu::BreakIterator> iterator = cloneIterator();
  bool inUse = false;
};

ThreadIterator& threadIterator() {
  thread_local ThreadIterator shared;
  return shared;
}

// Points a break iterator at the bytes (no copy: a UTF-8 UText reads them in
// place, and its indexes are byte offsets).
class IcuText {
 public:
  explicit IcuText(std::string_view bytes) {
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) throw std::length_error("text too long for grapheme segmentation");
    ThreadIterator& shared = threadIterator();
    if (shared.inUse) {
      own_ = cloneIterator();
      iterator_ = own_.get();
    } else {
      shared.inUse = true;
      iterator_ = shared.iterator.get();
    }
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&text_, bytes.data(), static_cast<int64_t>(bytes.size()), &status);
    iterator_->setText(&text_, status);
    if (U_FAILURE(status)) {
      release();
      throw std::runtime_error(std::string("ICU could not segment a text: ") + u_errorName(status));
    }
  }
  ~IcuText() { release(); }
  IcuText(const IcuText&) = delete;
  IcuText& operator=(const IcuText&) = delete;
  icu::BreakIterator* operator->() { return iterator_; }

 private:
  void release() {
    utext_close(&text_);
    if (!own_) threadIterator().inUse = false;
  }
  std::unique_ptr<icu::BreakIterator> own_;
  icu::BreakIterator* iterator_ = nullptr;
  UText text_ = UTEXT_INITIALIZER;
};

// ---------------------------------------------------------------------------
// Counting clusters. A text is cut into stretches that are segmented
// separately: ASCII stretches (a cluster per byte, CR LF one cluster) and the
// stretches around non-ASCII bytes, which ICU segments. A cut is made only
// between two ASCII bytes that are not CR LF: that position is always a
// boundary, and no rule on either side looks across it (an ASCII character is
// never Extend, ZWJ, a regional indicator or pictographic), so segmenting the
// stretches apart gives the same clusters as segmenting the whole text.

struct Walked {
  size_t clusters;  // clusters counted
  size_t end;       // byte offset just after them
};

// Counts up to `limit` clusters of an ASCII range without a CR LF straddling
// either end.
Walked walkAscii(std::string_view t, size_t begin, size_t end, size_t limit) {
  const char* p = t.data();
  size_t clusters = 0, i = begin;
  while (i < end && clusters < limit) {
    const void* cr = std::memchr(p + i, '\r', end - i);
    size_t stop = cr == nullptr ? end : static_cast<size_t>(static_cast<const char*>(cr) - p);
    size_t single = std::min(stop - i, limit - clusters);  // one cluster per byte up to the CR
    i += single;
    clusters += single;
    if (i < stop || i == end || clusters == limit) break;
    i += (i + 1 < end && p[i + 1] == '\n') ? 2 : 1;  // CR, or CR LF, is one cluster
    ++clusters;
  }
  return {clusters, i};
}

// Where the ICU stretch that contains the non-ASCII byte at `from` may end: at
// a cut point inside the next long ASCII run (40 bytes or more in whole 8-byte
// words), or at the end of the text. Short ASCII gaps between non-ASCII
// characters stay in the stretch: resetting ICU for them would cost more than
// it saves.
size_t stretchEnd(std::string_view t, size_t from) {
  constexpr size_t kLongRunWords = 5;
  const char* p = t.data();
  const size_t n = t.size();
  size_t streak = 0;
  for (size_t k = from; k + 8 <= n; k += 8) {
    uint64_t word;
    std::memcpy(&word, p + k, 8);
    if (word & kHighBits) {
      streak = 0;
      continue;
    }
    if (++streak < kLongRunWords) continue;
    // The run began at or before the first of these words; find its first
    // byte (the byte at `from` is not ASCII, so the search stops there). The
    // cut goes after that byte, or after the LF when the run opens with CR LF.
    size_t runStart = k - 8 * (kLongRunWords - 1);
    while (isAscii(p[runStart - 1])) --runStart;
    return isCrLf(p[runStart], p[runStart + 1]) ? runStart + 2 : runStart + 1;
  }
  return n;
}

Walked walkIcu(std::string_view t, size_t begin, size_t end, size_t limit) {
  IcuText it(t.substr(begin, end - begin));
  size_t clusters = 0;
  int32_t position = it->first();
  while (clusters < limit) {
    int32_t next = it->next();
    if (next == icu::BreakIterator::DONE) break;
    position = next;
    ++clusters;
  }
  return {clusters, begin + static_cast<size_t>(position)};
}

Walked walk(std::string_view t, size_t limit) {
  const char* p = t.data();
  const size_t n = t.size();
  size_t clusters = 0, i = 0;
  while (i < n && clusters < limit) {
    size_t nonAscii = i + asciiRun(p + i, n - i);
    // The ASCII stretch ends one byte before the first non-ASCII byte: that
    // last ASCII byte may carry a following combining mark, so ICU sees it.
    size_t asciiEnd = nonAscii;
    if (nonAscii < n && nonAscii > i) {
      asciiEnd = nonAscii - 1;
      if (asciiEnd > i && isCrLf(p[asciiEnd - 1], p[asciiEnd])) --asciiEnd;
    }
    if (asciiEnd > i) {
      Walked w = walkAscii(t, i, asciiEnd, limit - clusters);
      clusters += w.clusters;
      i = w.end;
      if (i < asciiEnd || clusters == limit) break;
    }
    if (i == n) break;
    size_t end = stretchEnd(t, nonAscii);
    Walked w = walkIcu(t, i, end, limit - clusters);
    clusters += w.clusters;
    i = w.end;
    if (i < end) break;
  }
  return {clusters, i};
}

// Decodes the code point starting at t[i] and moves i past it. Ill-formed
// bytes decode as U+FFFD, never reading past the end.
char32_t decodeNext(std::string_view t, size_t& i) {
  unsigned char lead = static_cast<unsigned char>(t[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  UChar32 c;
  int32_t at = 0;
  std::string_view rest = t.substr(i, 4);
  U8_NEXT(rest.data(), at, static_cast<int32_t>(rest.size()), c);
  i += static_cast<size_t>(at);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

// Decodes the code point that ends just before t[end] and moves end to its
// start.
char32_t decodePrevious(std::string_view t, size_t& end) {
  unsigned char last = static_cast<unsigned char>(t[end - 1]);
  if (last < 0x80) {
    --end;
    return last;
  }
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && isContinuation(t[start])) --start;
  size_t i = start;
  char32_t c = decodeNext(t, i);
  if (i != end) {  // ill-formed: step back one byte only
    end -= 1;
    return 0xFFFD;
  }
  end = start;
  return c;
}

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

bool allAscii(std::string_view t) { return asciiRun(t.data(), t.size()) == t.size(); }

}  // namespace

size_t graphemeCount(std::string_view utf8) { return walk(utf8, SIZE_MAX).clusters; }

namespace {

// How a code point takes part in the rules that need no context, as two
// bits: kStarts unless it always joins the code point before it when that one
// is not a control (Extend, ZWJ, SpacingMark); kControl for a control, CR or
// LF (nothing joins to it or to what follows it but CR LF).
constexpr uint8_t kStarts = 1, kControl = 2;

uint8_t joiningOf(char32_t c) {
  switch (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK)) {
    case U_GCB_EXTEND:
    case U_GCB_ZWJ:
    case U_GCB_SPACING_MARK:
      return 0;
    case U_GCB_CONTROL:
    case U_GCB_CR:
    case U_GCB_LF:
      return kStarts | kControl;
    default:
      return kStarts;
  }
}

// Joining of the code points below U+0800 (the combining marks of the Latin,
// Greek, Cyrillic, Hebrew and Arabic scripts among them), looked up once.
const std::array<uint8_t, 0x800>& joiningBelow0800() {
  static const std::array<uint8_t, 0x800> table = [] {
    std::array<uint8_t, 0x800> made{};
    for (char32_t c = 0; c < made.size(); ++c) made[c] = joiningOf(c);
    return made;
  }();
  return table;
}

inline bool isAsciiControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

size_t graphemeCountBound(std::string_view utf8) {
  const char* const p = utf8.data();
  const size_t n = utf8.size();
  size_t count = 0;
  bool afterControl = true;  // the first code point starts a cluster
  size_t i = 0;
  while (i < n) {
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      // ASCII: a cluster per character but an LF after a CR. Eight
      // characters without an LF at a time.
      const size_t start = i;
      for (;;) {
        if (i + 8 <= n) {
          uint64_t word;
          std::memcpy(&word, p + i, 8);
          constexpr uint64_t ones = 0x0101010101010101ULL;
          const uint64_t lineFeeds = word ^ (ones * '\n');
          if ((word & kHighBits) == 0 && ((lineFeeds - ones) & ~lineFeeds & kHighBits) == 0) {
            i += 8;
            continue;
          }
        }
        if (i == n || static_cast<unsigned char>(p[i]) >= 0x80) break;
        if (p[i] == '\n' && i > start && p[i - 1] == '\r') --count;
        ++i;
      }
      count += i - start;
      afterControl = isAsciiControl(static_cast<unsigned char>(p[i - 1]));
      continue;
    }
    // Two-byte sequences, the most common outside ASCII, decoded and looked
    // up here; longer ones asked of ICU. `after` is 1 after a control.
    const std::array<uint8_t, 0x800>& below0800 = joiningBelow0800();
    const auto* const bytes = reinterpret_cast<const unsigned char*>(p);
    size_t after = afterControl ? 1 : 0;
    for (;;) {
      while (i + 1 < n && (bytes[i] & 0xE0) == 0xC0) {
        const uint8_t joining = below0800[((bytes[i] & 0x1F) << 6) | (bytes[i + 1] & 0x3F)];
        count += (joining | after) & 1;
        after = joining >> 1;
        i += 2;
      }
      if (i == n || bytes[i] < 0x80) break;
      const uint8_t joining = joiningOf(nextCodePoint(utf8, i));
      count += (joining | after) & 1;
      after = joining >> 1;
      if (i >= n || bytes[i] < 0x80) break;
    }
    afterControl = after != 0;
  }
  return count;
}

size_t graphemePrefixLength(std::string_view utf8, size_t n) {
  if (n >= utf8.size()) return utf8.size();  // a cluster is at least one byte
  return walk(utf8, n).end;
}

bool hasMoreGraphemesThan(std::string_view utf8, size_t n) {
  if (utf8.size() <= n) return false;
  return walk(utf8, n + 1).clusters > n;
}

class GraphemeBoundaries::Icu : public IcuText {
 public:
  using IcuText::IcuText;
};

GraphemeBoundaries::GraphemeBoundaries(std::string_view utf8) : text_(utf8) {}
GraphemeBoundaries::~GraphemeBoundaries() = default;

bool GraphemeBoundaries::isBoundary(size_t offset) {
  const size_t n = text_.size();
  if (offset == 0 || offset == n) return true;
  if (offset > n) return false;
  const char before = text_[offset - 1], at = text_[offset];
  if (isContinuation(at)) return false;
  // Between two ASCII characters the only rule that joins is CR LF.
  if (isAscii(before) && isAscii(at)) return !isCrLf(before, at);
  // Two more cases are settled by the two characters around the offset
  // alone, without segmenting from a safe point (which, inside a long
  // cluster or a run of regional indicators, means a long way back):
  // before an ASCII character, only CR LF and a Prepend character join
  // (a control is never joined to what precedes it); before Extend, ZWJ or
  // a SpacingMark nothing breaks but a control, CR or LF.
  size_t start = offset;
  const auto previous = static_cast<UChar32>(decodePrevious(text_, start));
  const auto previousBreak = u_getIntPropertyValue(previous, UCHAR_GRAPHEME_CLUSTER_BREAK);
  const bool afterControl =
      previousBreak == U_GCB_CONTROL || previousBreak == U_GCB_CR || previousBreak == U_GCB_LF;
  if (isAscii(at)) {
    if (at == '\n' || static_cast<unsigned char>(at) < 0x20 || at == 0x7F) return true;  // before is not CR here
    return previousBreak != U_GCB_PREPEND;
  }
  size_t next = offset;
  const auto following = static_cast<UChar32>(decodeNext(text_, next));
  const auto followingBreak = u_getIntPropertyValue(following, UCHAR_GRAPHEME_CLUSTER_BREAK);
  if (followingBreak == U_GCB_EXTEND || followingBreak == U_GCB_ZWJ || followingBreak == U_GCB_SPACING_MARK) {
    return afterControl;
  }
  if (!icu_) icu_ = std::make_unique<Icu>(text_);
  return (*icu_)->isBoundary(static_cast<int32_t>(offset));
}

bool GraphemeBoundaries::continuesWith(size_t at, std::string_view word) {
  return at <= text_.size() && text_.substr(at).starts_with(word) && isBoundary(at + word.size());
}

size_t GraphemeBoundaries::find(std::string_view needle, size_t from) {
  while (from <= text_.size()) {
    const size_t at = text_.find(needle, from);
    if (at == std::string_view::npos) return at;
    if (isBoundary(at) && isBoundary(at + needle.size())) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

bool isGraphemeBoundary(std::string_view utf8, size_t byteOffset) {
  return GraphemeBoundaries(utf8).isBoundary(byteOffset);
}

bool startsWithAtBoundary(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) && isGraphemeBoundary(text, prefix.size());
}

size_t findAtBoundary(std::string_view text, std::string_view needle, size_t from) {
  return GraphemeBoundaries(text).find(needle, from);
}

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

namespace {

template <bool kUpper>
std::string mapCase(std::string_view utf8) {
  if (allAscii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (kUpper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) c = static_cast<char>(c ^ 0x20);
    }
    return out;
  }
  if (utf8.size() > static_cast<size_t>(INT32_MAX)) throw std::length_error("text too long for case mapping");
  std::string out;
  out.reserve(utf8.size() + utf8.size() / 8);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::StringPiece source(utf8.data(), static_cast<int32_t>(utf8.size()));
  if constexpr (kUpper) {
    icu::CaseMap::utf8ToUpper("", 0, source, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToLower("", 0, source, sink, nullptr, status);
  }
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU case mapping failed: ") + u_errorName(status));
  return out;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string upperCase(std::string_view utf8) { return mapCase<true>(utf8); }

std::string lowerCase(std::string_view utf8) { return mapCase<false>(utf8); }

int compareNumeric(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  int zerosDecide = 0;  // the first difference in leading zeros, if any
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t runA = i, runB = j;
      while (i < a.size() && isDigit(a[i])) ++i;
      while (j < b.size() && isDigit(b[j])) ++j;
      size_t valueA = runA, valueB = runB;
      while (valueA < i && a[valueA] == '0') ++valueA;
      while (valueB < j && b[valueB] == '0') ++valueB;
      size_t lengthA = i - valueA, lengthB = j - valueB;
      if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
      int digits = std::memcmp(a.data() + valueA, b.data() + valueB, lengthA);
      if (digits != 0) return digits < 0 ? -1 : 1;
      size_t zerosA = valueA - runA, zerosB = valueB - runB;
      if (zerosDecide == 0 && zerosA != zerosB) zerosDecide = zerosA < zerosB ? -1 : 1;
      continue;
    }
    // Byte order of UTF-8 is code point order, so the first differing byte
    // decides as the code points would.
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return zerosDecide;
}

bool isValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    i += asciiRun(bytes.data() + i, bytes.size() - i);
    if (i == bytes.size()) break;
    UChar32 c;
    int32_t at = 0;
    std::string_view rest = bytes.substr(i, 4);
    U8_NEXT(rest.data(), at, static_cast<int32_t>(rest.size()), c);
    if (c < 0) return false;
    i += static_cast<size_t>(at);
  }
  return true;
}

std::string repairUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t start = i;
    UChar32 c;
    int32_t at = 0;
    std::string_view rest = bytes.substr(i, 4);
    U8_NEXT(rest.data(), at, static_cast<int32_t>(rest.size()), c);
    i += static_cast<size_t>(at);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, i - start);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Terminal columns, one grapheme cluster at a time.

namespace {

size_t clusterWidth(std::string_view cluster) {
  size_t i = 0;
  char32_t first = decodeNext(cluster, i);
  uint32_t category = U_GET_GC_MASK(static_cast<UChar32>(first));
  bool zeroWidthLead = (category & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_MN_MASK | U_GC_ME_MASK)) != 0;
  if (zeroWidthLead && i == cluster.size()) return 0;
  int eastAsian = u_getIntPropertyValue(static_cast<UChar32>(first), UCHAR_EAST_ASIAN_WIDTH);
  if (eastAsian == U_EA_WIDE || eastAsian == U_EA_FULLWIDTH) return 2;
  if (u_hasBinaryProperty(static_cast<UChar32>(first), UCHAR_EMOJI_PRESENTATION)) return 2;
  if (u_hasBinaryProperty(static_cast<UChar32>(first), UCHAR_REGIONAL_INDICATOR) && i < cluster.size()) return 2;
  if (u_hasBinaryProperty(static_cast<UChar32>(first), UCHAR_EMOJI)) {
    while (i < cluster.size()) {
      if (decodeNext(cluster, i) == 0xFE0F) return 2;
    }
  }
  return 1;
}

// Walks the clusters while their widths add up to at most `columns`; answers
// the width and the byte length of what fits.
std::pair<size_t, size_t> walkColumns(std::string_view t, size_t columns) {
  if (allAscii(t)) {
    size_t n = std::min(t.size(), columns);
    return {n, n};
  }
  IcuText icu(t);
  size_t width = 0;
  int32_t begin = icu->first();
  for (int32_t end = icu->next(); end != icu::BreakIterator::DONE; begin = end, end = icu->next()) {
    size_t w = clusterWidth(t.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
    if (width + w > columns) return {width, static_cast<size_t>(begin)};
    width += w;
  }
  return {width, t.size()};
}

}  // namespace

size_t displayWidth(std::string_view utf8) { return walkColumns(utf8, SIZE_MAX).first; }

size_t widthPrefixLength(std::string_view utf8, size_t columns) { return walkColumns(utf8, columns).second; }

char32_t nextCodePoint(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t value = c & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
  for (int k = 1; k < length && i + k < s.size(); ++k) value = (value << 6) | (byte(i + k) & 0x3F);
  i += length;
  return value;
}

}  // namespace tavix::text
