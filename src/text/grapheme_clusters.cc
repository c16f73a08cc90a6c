// Grapheme clusters: counting them, their bound, prefixes and boundaries.

#include "text/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#include "text/text_internal.h"

namespace tavix::text {

using namespace internal;

namespace {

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

}  // namespace tavix::text
