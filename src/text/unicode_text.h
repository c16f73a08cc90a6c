#pragma once
// Unicode text rules over UTF-8: grapheme clusters (user-perceived
// characters), the White_Space set, trimming and splitting, full case mapping
// and numeric string comparison.
//
// Every function expects valid UTF-8 (the JSON reader rejects anything else;
// repairUtf8 makes any other bytes valid first). Given ill-formed bytes they
// stay memory-safe but their answers are unspecified.
//
// Grapheme segmentation uses ICU's character break iterator, made on first
// use (never at start-up) and cloned once per thread. Pure ASCII stretches
// skip ICU: there every byte is a cluster of its own except CR LF.
//
// One file per concept: utf8.cc (validity, repair, decoding),
// grapheme_clusters.cc, white_space.cc, display_width.cc and case_mapping.cc
// (with the numeric comparison); text_internal.h holds what they share.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavix::text {

// The number of extended grapheme clusters in the text (CR LF is one).
size_t graphemeCount(std::string_view utf8);

// At least graphemeCount(utf8), found in one pass without segmenting: the
// code points, less each one that always joins the one before it (an Extend,
// ZWJ or SpacingMark character that does not follow a control, CR or LF; an
// LF after a CR). Equal to graphemeCount unless other rules join characters
// (Hangul syllable sequences, Prepend characters, emoji joiner sequences,
// regional-indicator pairs). A limit check that it passes needs no count.
size_t graphemeCountBound(std::string_view utf8);

// The byte length of the first n grapheme clusters; the whole size when the
// text has n clusters or fewer.
size_t graphemePrefixLength(std::string_view utf8, size_t n);

// Whether the text has more than n grapheme clusters. Stops counting after
// n + 1, so it is cheap for a limit check on a long text.
bool hasMoreGraphemesThan(std::string_view utf8, size_t n);

// Whether the byte offset falls between two grapheme clusters. 0 and size()
// are boundaries; an offset inside a cluster or a code point, or beyond the
// end, is not.
bool isGraphemeBoundary(std::string_view utf8, size_t byteOffset);

// Whether text begins with the bytes of prefix and the prefix ends on a
// grapheme boundary of text (a prefix followed by a combining mark in text
// does not count). The empty prefix always matches.
bool startsWithAtBoundary(std::string_view text, std::string_view prefix);

// The byte offset of the first occurrence of needle at or after `from` that
// starts and ends on grapheme boundaries of text, or std::string_view::npos.
// The empty needle is found at the first boundary at or after `from`.
size_t findAtBoundary(std::string_view text, std::string_view needle, size_t from = 0);

// Answers grapheme-boundary questions about one text. ICU is set up once,
// on the first question that needs it, and keeps what it has segmented: a
// caller that asks about offsets in increasing order (a scan from the start)
// pays time linear in the text in all, however many questions it asks.
class GraphemeBoundaries {
 public:
  explicit GraphemeBoundaries(std::string_view utf8);
  ~GraphemeBoundaries();
  GraphemeBoundaries(const GraphemeBoundaries&) = delete;
  GraphemeBoundaries& operator=(const GraphemeBoundaries&) = delete;

  // As isGraphemeBoundary.
  bool isBoundary(size_t byteOffset);
  // Whether the text continues at `at` with the bytes of `word` and a
  // boundary follows them (`at` itself is not tested).
  bool continuesWith(size_t at, std::string_view word);
  // As findAtBoundary.
  size_t find(std::string_view needle, size_t from);

 private:
  class Icu;
  std::string_view text_;
  std::unique_ptr<Icu> icu_;
};

// Decodes the code point of valid UTF-8 that starts at `i` and moves `i`
// past it.
char32_t nextCodePoint(std::string_view validUtf8, size_t& i);

// The Unicode White_Space property: U+0009-U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isWhiteSpace(char32_t c);

// Horizontal white space: U+0009 and the space separators (category Zs).
// Line breaks are not spaces.
bool isSpace(char32_t c);

// The text without White_Space code points at either end ("white space and
// line breaks").
std::string_view trimWhiteSpace(std::string_view utf8);

// The text without horizontal white space (isSpace) at either end; line
// breaks stay.
std::string_view trimSpaces(std::string_view utf8);

// The pieces between runs of White_Space code points; no piece is empty.
std::vector<std::string_view> splitWhiteSpace(std::string_view utf8);

// The same pieces joined with one U+0020 between each two, in one pass
// without a list of pieces.
std::string joinWhiteSpacePieces(std::string_view utf8);

// The joined text of joinWhiteSpacePieces without making it: handed to
// `sink` in order as spans whose concatenation is that text. A span is a part
// of `utf8` itself (where the text already reads as joined, a single U+0020
// between two pieces included) or " " in place of any other run of white
// space between two pieces; runs at either end give nothing. So a caller that
// digests or measures the joined text never copies it.
using SpanSink = void (*)(void* context, std::string_view span);
void joinWhiteSpacePieces(std::string_view utf8, SpanSink sink, void* context);
template <class Sink>
void joinWhiteSpacePieces(std::string_view utf8, Sink&& sink) {
  using Callable = std::remove_reference_t<Sink>;
  joinWhiteSpacePieces(
      utf8, [](void* context, std::string_view span) { (*static_cast<Callable*>(context))(span); },
      const_cast<void*>(static_cast<const void*>(&sink)));
}

namespace detail {
// joinWhiteSpacePieces' scan eight bytes at a time, as a processor without
// block comparisons runs it: for tests, which compare the two.
void joinWhiteSpacePiecesWordwise(std::string_view utf8, SpanSink sink, void* context);
}  // namespace detail

// Full Unicode case mapping in the root locale (one code point may become
// several, e.g. U+00DF to "SS").
std::string upperCase(std::string_view utf8);
std::string lowerCase(std::string_view utf8);

// Numeric string comparison: runs of ASCII decimal digits compare by their
// numeric value (any length), everything else code point by code point,
// case-sensitive, no locale. Where two digit runs have the same value but
// different numbers of leading zeros, the first such run decides when nothing
// else does: fewer leading zeros orders first ("1.1" < "1.01"). A text that is
// a prefix of the other orders first. Answers <0, 0 or >0.
int compareNumeric(std::string_view a, std::string_view b);

// Whether the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD (one per
// maximal ill-formed subpart); valid text comes back unchanged.
std::string repairUtf8(std::string_view bytes);

// Terminal columns. A grapheme cluster takes two columns when its first code
// point is East Asian Wide or Fullwidth, has the default emoji presentation,
// or is followed by the emoji presentation selector (U+FE0F) or forms a flag
// pair; none when it is only a control, format or combining character; one
// otherwise.
size_t displayWidth(std::string_view utf8);

// The byte length of the longest prefix of whole grapheme clusters whose
// display width is at most `columns`; never splits a cluster.
size_t widthPrefixLength(std::string_view utf8, size_t columns);

}  // namespace tavix::text
