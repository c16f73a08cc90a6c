// Terminal columns, one grapheme cluster at a time.

#include "text/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <utility>

#include "text/text_internal.h"

namespace tavix::text {

using namespace internal;

namespace {

// The first code point decides. A lone control, format character or mark has width 0. Width 2 goes
// to wide or fullwidth characters, to emoji with emoji presentation, to a regional indicator
// followed by more code points (a flag pair), and to an emoji followed by U+FE0F. Everything else
// has width 1.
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
  // Every ASCII byte counts as one column here, controls included.
  if (allAscii(t)) {
    size_t n = std::min(t.size(), columns);
    return {n, n};
  }
  IcuText icu(t);
  size_t width = 0;
  int32_t begin = icu->first();
  for (int32_t end = icu->next(); end != icu::BreakIterator::DONE; begin = end, end = icu->next()) {
    size_t w = clusterWidth(t.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
    // A cluster that would overflow is left out whole, never split. For example, with 3 columns,
    // "ab" followed by a wide character returns {2, 2}.
    if (width + w > columns) return {width, static_cast<size_t>(begin)};
    width += w;
  }
  return {width, t.size()};
}

}  // namespace

// With SIZE_MAX as the limit, every cluster fits and the whole width is returned.
size_t displayWidth(std::string_view utf8) { return walkColumns(utf8, SIZE_MAX).first; }

size_t widthPrefixLength(std::string_view utf8, size_t columns) { return walkColumns(utf8, columns).second; }

}  // namespace tavix::text
