#include "text/unicode_text.h"

#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "large_inputs.h"

namespace tavix::text {
namespace {

// Grapheme boundaries of the whole text straight from ICU, with no fast path:
// the reference the layered segmentation must agree with.
std::vector<size_t> icuBoundaries(std::string_view t) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText ut = UTEXT_INITIALIZER;
  utext_openUTF8(&ut, t.data(), static_cast<int64_t>(t.size()), &status);
  it->setText(&ut, status);
  EXPECT_TRUE(U_SUCCESS(status));
  std::vector<size_t> boundaries;
  for (int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next()) boundaries.push_back(static_cast<size_t>(p));
  utext_close(&ut);
  return boundaries;
}

struct CountCase {
  const char* name;
  std::string text;
  size_t clusters;
};

TEST(GraphemeCount, CountsUserPerceivedCharacters) {
  const std::string longAscii(50, 'x');
  const CountCase cases[] = {
      {"empty", "", 0},
      {"ascii", "hello", 5},
      {"crlf is one", "a\r\nb", 3},
      {"cr cr lf", "\r\r\n", 2},
      {"lf cr is two", "\n\r", 2},
      {"combining marks", "e\u0301\u0302x", 2},
      {"lone combining mark", "\u0301", 1},
      {"precomposed", "\u00e9t\u00e9", 3},
      {"zwj family", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
      {"skin tone", "\U0001F44D\U0001F3FD!", 2},
      {"two flags", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 2},
      {"odd regional indicators", "\U0001F1EB\U0001F1F7\U0001F1E9", 2},
      {"hangul jamo", "\u1100\u1161\u11A8\u1100\u1161", 2},
      {"hangul syllables", "\uD55C\uAD6D\uC5B4", 3},
      {"devanagari spacing mark", "\u0928\u093F", 1},
      {"prepend joins ascii", "\u0600a", 1},
      {"mark after long ascii", longAscii + "e\u0301" + longAscii, 101},
      {"crlf before a mark", "ab\r\n\u0301", 4},
      {"crlf split across stretches", "\u00e9\r\n" + longAscii + "\r\n\u00e9", 54},
  };
  for (const CountCase& c : cases) {
    EXPECT_EQ(graphemeCount(c.text), c.clusters) << c.name;
    EXPECT_EQ(icuBoundaries(c.text).size() - 1, c.clusters) << c.name << " (reference)";
  }
}

// The bound never counts fewer clusters than segmentation does, and counts
// exactly as many in text whose clusters only the rules it applies make: a
// base with its marks, controls, CR LF, any script's letters. Random mixtures
// cover every order of the pieces, at every alignment against the eight
// bytes the ASCII stretches are read in.
TEST(GraphemeCount, BoundIsAtLeastTheCountAndExactForPlainText) {
  const std::vector<std::string> plain = {
      "a", "Hello", " ", "\r", "\n", "\r\n", "\t", "\x01", "\x7f", "\u0301", "\u0302\u0303", "\u00e9",
      "\u0085", "\u00a0", "\u0928\u093F", "\u05d0\u05b8", "\u0627\u064b", "\u65e5\u672c", "\u200b",
      "\u200c", "\u2028", "\ufeff", "\U0001D11E", "\U000E0020", std::string(13, 'q'), std::string(30, 'w') + "\r",
  };
  const std::vector<std::string> joined = {
      "\U0001F468\u200D\U0001F469", "\U0001F1EB\U0001F1F7", "\U0001F1E9", "\u1100\u1161\u11A8", "\uD55C\u11A8",
      "\u0600", "\u200D", "\U0001F44D\U0001F3FD",
  };
  std::vector<std::string> texts;
  for (const std::string& piece : plain) texts.push_back(piece);
  std::mt19937 random(1217);
  for (int round = 0; round < 2000; ++round) {
    std::string text = std::string(random() % 9, 'p');
    const bool mixed = round % 2 == 1;
    const int pieces = 1 + static_cast<int>(random() % 40);
    for (int k = 0; k < pieces; ++k) {
      const bool other = mixed && random() % 4 == 0;
      const std::vector<std::string>& from = other ? joined : plain;
      text += from[random() % from.size()];
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    const size_t clusters = icuBoundaries(text).size() - 1;
    const bool onlyPlain = std::none_of(joined.begin(), joined.end(), [&](const std::string& piece) {
      return text.find(piece.substr(0, 3)) != std::string::npos;
    });
    if (onlyPlain) {
      EXPECT_EQ(graphemeCountBound(text), clusters) << ::testing::PrintToString(text);
    } else {
      EXPECT_GE(graphemeCountBound(text), clusters) << ::testing::PrintToString(text);
    }
  }
  EXPECT_EQ(graphemeCountBound(""), 0u);
  EXPECT_EQ(graphemeCountBound("a" + testing::repeat("\u0301", 100'000)), 1u);
}

TEST(GraphemePrefixLength, CutsAfterWholeClusters) {
  EXPECT_EQ(graphemePrefixLength("e\u0301abc", 1), 3u);
  EXPECT_EQ(graphemePrefixLength("a\r\nb", 2), 3u);
  EXPECT_EQ(graphemePrefixLength("abc", 0), 0u);
  EXPECT_EQ(graphemePrefixLength("abc", 3), 3u);
  EXPECT_EQ(graphemePrefixLength("abc", 100), 3u);
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  EXPECT_EQ(graphemePrefixLength(family + "x", 1), family.size());
  EXPECT_EQ(graphemePrefixLength("", 5), 0u);

  EXPECT_FALSE(hasMoreGraphemesThan("e\u0301e\u0301", 2));
  EXPECT_TRUE(hasMoreGraphemesThan("e\u0301e\u0301e", 2));
  EXPECT_FALSE(hasMoreGraphemesThan("", 0));
  EXPECT_TRUE(hasMoreGraphemesThan("a", 0));
}

TEST(DisplayWidth, CountsTerminalColumnsPerCluster) {
  struct WidthCase {
    const char* name;
    std::string text;
    size_t columns;
  };
  const std::vector<WidthCase> cases = {
      {"ASCII", "hello", 5},
      {"empty", "", 0},
      {"a combining mark joins its base", "e\u0301", 1},
      {"CJK ideographs are wide", "\u65E5\u672C\u8A9E", 6},
      {"Hangul syllables are wide", "\uD55C\uAE00", 4},
      {"fullwidth forms are wide", "\uFF21\uFF22", 4},
      {"halfwidth katakana is narrow", "\uFF76", 1},
      {"an emoji with default emoji presentation", "\U0001F600", 2},
      {"a ZWJ family is one wide character", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},
      {"a flag pair", "\U0001F1EB\U0001F1F7", 2},
      {"a text-style symbol with the emoji selector", "\u2764\uFE0F", 2},
      {"a text-style symbol alone", "\u2764", 1},
      {"a skin tone modifier stays in its cluster", "\U0001F44D\U0001F3FD", 2},
      {"mixed", "a\u65E5b\U0001F600", 6},
  };
  for (const WidthCase& c : cases) EXPECT_EQ(displayWidth(c.text), c.columns) << c.name;
}

TEST(DisplayWidth, PrefixesEndOnWholeClustersThatFit) {
  const std::string wide = "\u65E5\u672C\u8A9E";  // three characters, three bytes and two columns each
  EXPECT_EQ(widthPrefixLength(wide, 0), 0u);
  EXPECT_EQ(widthPrefixLength(wide, 1), 0u) << "half a wide character does not fit";
  EXPECT_EQ(widthPrefixLength(wide, 2), 3u);
  EXPECT_EQ(widthPrefixLength(wide, 5), 6u);
  EXPECT_EQ(widthPrefixLength(wide, 6), 9u);
  EXPECT_EQ(widthPrefixLength(wide, 100), 9u);
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  EXPECT_EQ(widthPrefixLength("x" + family + "y", 2), 1u);
  EXPECT_EQ(widthPrefixLength("x" + family + "y", 3), 1 + family.size());
  EXPECT_EQ(widthPrefixLength("e\u0301e\u0301", 1), 3u) << "the mark stays with its letter";
  EXPECT_EQ(widthPrefixLength("abcdef", 4), 4u);
}

// Random texts built from pieces that stress every cut the fast paths make
// (CR LF at the edges of ASCII runs, marks after ASCII, ZWJ and regional
// indicator runs across short ASCII gaps) must segment exactly as ICU does on
// the whole text.
TEST(GraphemeSegmentation, AgreesWithIcuOnMixedTexts) {
  const std::vector<std::string> pieces = {
      "a", " ", "\r", "\n", "\r\n", "\u0301", "\u00e9", "\U0001F468", "\u200D", "\U0001F1EB", "\U0001F1F7",
      "\u1100", "\u1161", "\u11A8", "\uD55C", "\u0600", "\U0001F3FD", "\u0928\u093F", std::string(40, 'q'),
      std::string(31, 'w'), std::string(47, 'z'), std::string(64, 'y'), "\r\n" + std::string(60, 'k'),
      "\r\n" + std::string(60, 'k') + "\r",
  };
  std::mt19937 random(20240611);
  for (int round = 0; round < 600; ++round) {
    std::string t;
    size_t n = random() % 30;
    for (size_t k = 0; k < n; ++k) t += pieces[random() % pieces.size()];
    std::vector<size_t> reference = icuBoundaries(t);
    ASSERT_EQ(graphemeCount(t), reference.size() - 1) << "text #" << round;
    for (size_t k = 0; k < reference.size(); ++k) {
      ASSERT_EQ(graphemePrefixLength(t, k), reference[k]) << "text #" << round << " prefix " << k;
    }
    std::set<size_t> boundarySet(reference.begin(), reference.end());
    for (size_t offset = 0; offset <= t.size() + 1; ++offset) {
      ASSERT_EQ(isGraphemeBoundary(t, offset), boundarySet.count(offset) == 1) << "text #" << round << " offset " << offset;
    }
  }
}

// The boundary between two characters is settled without ICU where the two
// characters alone decide it: every code point, after and before a set of
// neighbours of every kind, must give ICU's answer.
TEST(GraphemeSegmentation, BoundaryBetweenTwoCharactersAgreesWithIcu) {
  const std::vector<std::string> neighbours = {
      "a", "<", "\r", "\n", "\x01", "\u0301", "\u200D", "\u0600", "\u0903", "\U0001F1EB", "\U0001F469",
      "\u1100", "\u1161", "\uAC00", "\u0915\u094D", "\u0085", "\u00A0", "e\u0301",
  };
  const auto encode = [](char32_t c) {
    char buffer[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
    return std::string(buffer, static_cast<size_t>(length));
  };
  // One reference iterator, pointed at each text in turn.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> reference(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  ASSERT_TRUE(U_SUCCESS(status));
  const auto icuIsBoundary = [&](const std::string& t, size_t offset) {
    UText ut = UTEXT_INITIALIZER;
    UErrorCode error = U_ZERO_ERROR;
    utext_openUTF8(&ut, t.data(), static_cast<int64_t>(t.size()), &error);
    reference->setText(&ut, error);
    const bool boundary = reference->isBoundary(static_cast<int32_t>(offset));
    utext_close(&ut);
    return boundary;
  };
  for (char32_t c = 1; c <= 0x10FFFF; c += (c < 0x3400 ? 1 : c < 0x10000 ? 7 : 0x101)) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string character = encode(c);
    for (const std::string& other : neighbours) {
      const std::pair<std::string, std::string> pairs[] = {{other, character}, {character, other}};
      for (const auto& [first, second] : pairs) {
        const std::string t = first + second;
        ASSERT_EQ(isGraphemeBoundary(t, first.size()), icuIsBoundary(t, first.size()))
            << std::hex << static_cast<uint32_t>(c) << " in " << t;
      }
    }
  }
}

// Every thread gets its own iterator: concurrent use must not mix states.
TEST(GraphemeSegmentation, WorksFromSeveralThreadsAtOnce) {
  std::string t;
  for (int k = 0; k < 2000; ++k) t += "e\u0301\U0001F1EB\U0001F1F7 ";
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&] {
      for (int r = 0; r < 20; ++r) {
        if (graphemeCount(t) != 6000 || graphemePrefixLength(t, 3) != 12 || isGraphemeBoundary(t, 1)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(GraphemeBoundary, MatchesOnlyWholeCharacters) {
  EXPECT_TRUE(isGraphemeBoundary("", 0));
  EXPECT_TRUE(isGraphemeBoundary("ab", 2));
  EXPECT_FALSE(isGraphemeBoundary("ab", 3));
  EXPECT_FALSE(isGraphemeBoundary("a\r\nb", 2));
  EXPECT_FALSE(isGraphemeBoundary("e\u0301", 1));
  EXPECT_FALSE(isGraphemeBoundary("\u00e9", 1));  // inside a code point

  const std::string tag = "<system-reminder>";
  EXPECT_TRUE(startsWithAtBoundary(tag + "x", tag));
  EXPECT_TRUE(startsWithAtBoundary(tag, tag));
  EXPECT_FALSE(startsWithAtBoundary(tag + "\u0301x", tag));
  EXPECT_FALSE(startsWithAtBoundary("<system", tag));
  EXPECT_FALSE(startsWithAtBoundary("<SYSTEM-REMINDER>", tag));
  EXPECT_TRUE(startsWithAtBoundary("anything", ""));

  const std::string close = "</system-reminder>";
  const std::string marked = "a" + close + "\u0301 b" + close + " c";
  EXPECT_EQ(findAtBoundary(marked, close), 1 + close.size() + 2 + 2);
  EXPECT_EQ(findAtBoundary("x" + close + close, close, 2), 1 + close.size());
  EXPECT_EQ(findAtBoundary("nothing here", close), std::string_view::npos);
  // The needle must start on a boundary too: a ZWJ sequence hides its parts.
  const std::string family = "\U0001F468\u200D\U0001F469";
  EXPECT_EQ(findAtBoundary(family, "\U0001F469"), std::string_view::npos);
  EXPECT_EQ(findAtBoundary(family + " \U0001F469", "\U0001F469"), family.size() + 1);
  EXPECT_EQ(findAtBoundary("e\u0301", "e"), std::string_view::npos);
  EXPECT_EQ(findAtBoundary("ab", "", 1), 1u);
  EXPECT_EQ(findAtBoundary("ab", "", 3), std::string_view::npos);
}

TEST(WhiteSpace, IsExactlyTheWhiteSpaceProperty) {
  const char32_t whiteSpace[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                                 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : whiteSpace) EXPECT_TRUE(isWhiteSpace(c)) << std::hex << static_cast<uint32_t>(c);
  const char32_t notWhiteSpace[] = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 'a', 0x84, 0x86, 0x180E, 0x1FFF, 0x200B,
                                    0x200C, 0x2060, 0xFEFF, 0x3001};
  for (char32_t c : notWhiteSpace) EXPECT_FALSE(isWhiteSpace(c)) << std::hex << static_cast<uint32_t>(c);

  // Spaces are the horizontal part only.
  for (char32_t c : {0x09, 0x20, 0xA0, 0x1680, 0x2003, 0x202F, 0x205F, 0x3000}) EXPECT_TRUE(isSpace(c));
  for (char32_t c : {0x0A, 0x0B, 0x0C, 0x0D, 0x85, 0x2028, 0x2029, 0x200B}) EXPECT_FALSE(isSpace(c));
}

TEST(WhiteSpace, TrimsAndSplitsByCodePoint) {
  EXPECT_EQ(trimWhiteSpace(" \t\r\n\u00a0\u3000 word \u2028\u0085"), "word");
  EXPECT_EQ(trimWhiteSpace("\u200bword\u200b"), "\u200bword\u200b");
  EXPECT_EQ(trimWhiteSpace(" \n "), "");
  EXPECT_EQ(trimWhiteSpace(""), "");
  EXPECT_EQ(trimWhiteSpace("a b"), "a b");
  // A mark on a trailing space keeps it: the mark is not white space.
  EXPECT_EQ(trimWhiteSpace("a \u0301"), "a \u0301");

  EXPECT_EQ(trimSpaces(" \t\u00a0beta\u2009 "), "beta");
  EXPECT_EQ(trimSpaces(" beta\n"), "beta\n");
  EXPECT_EQ(trimSpaces("\r\nbeta\u2028"), "\r\nbeta\u2028");

  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(splitWhiteSpace("  one\t two\r\n\u00a0three\u3000"), (Pieces{"one", "two", "three"}));
  EXPECT_EQ(splitWhiteSpace("a\u200bb c"), (Pieces{"a\u200bb", "c"}));
  EXPECT_EQ(splitWhiteSpace(" \n\t"), Pieces{});
  EXPECT_EQ(splitWhiteSpace("solo"), Pieces{"solo"});

  // Joining gives the split pieces with one space between each two.
  // (Every ASCII character among them, each between two letters.)
  std::string ascii;
  for (int c = 1; c < 0x80; ++c) ascii += std::string("x") + static_cast<char>(c);
  for (std::string_view text : {std::string_view("  one\t two\r\n\u00a0three\u3000"), std::string_view("a\u200bb c"),
                                std::string_view(" \n\t"), std::string_view("solo"), std::string_view(""),
                                std::string_view(" \u0301 x"), std::string_view(ascii)}) {
    std::string joined;
    for (std::string_view piece : splitWhiteSpace(text)) joined += (joined.empty() ? "" : " ") + std::string(piece);
    EXPECT_EQ(joinWhiteSpacePieces(text), joined) << text;
  }
}

// The joined text handed on in spans is the split pieces with one space
// between each two, for every kind of White_Space (ASCII and not), runs at
// either end, lone spaces, characters that look like white space but are not
// (controls, U+200B, U+180E, U+FEFF, a space followed by a mark), and every
// alignment of them against the eight-byte words the scan reads. Each span is
// a part of the text itself or the one space put in place of a run.
TEST(WhiteSpace, JoinsInSpansOfTheTextItself) {
  const std::vector<std::string> whiteSpace = {
      " ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2005", "\u200a",
      "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "  ", "\r\n", " \u00a0 ", "\u3000\u2028\t"};
  const std::vector<std::string> other = {
      "a",  "word", "\x01", "\x1f", "\x7f", "!", "\u00e9", "\u0301", "\u200b", "\u180e", "\ufeff", "\u00c2",
      "\u2030", "\u3001", "\u1681", "\U0001F600", "\u65e5\u672c", "x\u0301",
      // Beside the bytes of white space: dashes and quotes (E2 80 94, 9C),
      // the neighbours of each range and single code point.
      "\u2014", "\u201c", "\u2027", "\u202a", "\u202e", "\u205e", "\u2060", "\u2080", "\u0084", "\u00a1",
      "\u167f", "\u1e80", "\u3080", "\u3100"};
  std::vector<std::string> texts = {"", " ", "a", " a", "a ", "a b", "a  b", " \n\t", "\u00a0", "a\u00a0",
                                    "\u3000a\u3000", "a \u0301", std::string(20, ' ') + "a" + std::string(20, ' ')};
  // Every white space and every other piece, in every pair, at every offset
  // from 0 to 19 after a run of letters, with the same before the end.
  for (const std::string& white : whiteSpace) {
    for (const std::string& word : other) {
      for (size_t offset = 0; offset < 20; ++offset) {
        const std::string pad(offset, 'p');
        texts.push_back(pad + word + white + word + pad);
        texts.push_back(pad + white + word + white);
        texts.push_back(word + pad + white + white + pad + word);
      }
    }
  }
  // And long random mixtures.
  std::mt19937 random(17);
  for (int t = 0; t < 300; ++t) {
    std::string text;
    const int pieces = static_cast<int>(random() % 60);
    for (int k = 0; k < pieces; ++k) {
      const std::vector<std::string>& from = random() % 3 == 0 ? whiteSpace : other;
      text += from[random() % from.size()];
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    std::string expected;
    for (std::string_view piece : splitWhiteSpace(text)) expected += (expected.empty() ? "" : " ") + std::string(piece);
    // The scan sixteen bytes at a time where the processor has it, and eight.
    for (const bool wordwise : {false, true}) {
      std::string joined;
      bool outside = false;
      auto collect = [&](std::string_view span) {
        joined += span;
        const bool inText = span.data() >= text.data() && span.data() + span.size() <= text.data() + text.size();
        outside = outside || span.empty() || (!inText && span != " ");
      };
      if (wordwise) {
        detail::joinWhiteSpacePiecesWordwise(
            text, [](void* c, std::string_view span) { (*static_cast<decltype(collect)*>(c))(span); }, &collect);
      } else {
        joinWhiteSpacePieces(text, collect);
      }
      EXPECT_EQ(joined, expected) << ::testing::PrintToString(text) << (wordwise ? " (wordwise)" : "");
      EXPECT_FALSE(outside) << ::testing::PrintToString(text) << (wordwise ? " (wordwise)" : "");
    }
    EXPECT_EQ(joinWhiteSpacePieces(text), expected) << ::testing::PrintToString(text);
  }
}

// Texts of several megabytes in the shapes that cost most. Every rule walks
// its text once (boundary questions asked in order share one segmentation),
// so each case ends in about a second; a rule that set segmentation up again
// per candidate, or rescanned what it had passed, would take many minutes.
TEST(TextRulesLargeInputs, WalkTheTextOnce) {
  using testing::repeat;
  constexpr size_t kSize = 8'000'000;
  const std::string mark = "\u0301", france = "\U0001F1EB\U0001F1F7", zwj = "\U0001F469\u200D";
  const std::string cluster = "a" + repeat(mark, kSize / 2);  // one character
  const std::string flags = repeat(france, kSize / 8);
  const std::string family = repeat(zwj, kSize / 7) + "\U0001F469";  // one character
  const std::string spacedMarks = repeat(" " + mark, kSize / 3);
  const std::string hyphens = "a" + repeat("-" + mark, kSize / 3);

  struct Case {
    const char* name;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"count one long cluster", [&] { EXPECT_EQ(graphemeCount(cluster), 1u); }},
      {"count regional indicators", [&] { EXPECT_EQ(graphemeCount(flags), kSize / 8); }},
      {"count a long joiner sequence", [&] { EXPECT_EQ(graphemeCount(family), 1u); }},
      {"count white space before marks", [&] { EXPECT_EQ(graphemeCount(spacedMarks), kSize / 3); }},
      {"cut inside one long cluster", [&] { EXPECT_EQ(graphemePrefixLength(cluster, 1), cluster.size()); }},
      {"cut regional indicators", [&] { EXPECT_EQ(graphemePrefixLength(flags, 60'000), 60'000 * france.size()); }},
      {"limit on one long cluster",
       [&] {
         EXPECT_FALSE(hasMoreGraphemesThan(family, 1));
         EXPECT_TRUE(hasMoreGraphemesThan(flags, 60'000));
       }},
      {"find among candidates inside clusters", [&] { EXPECT_EQ(findAtBoundary(hyphens, "-"), std::string_view::npos); }},
      {"find the second of each flag pair",
       [&] { EXPECT_EQ(findAtBoundary(flags, "\U0001F1F7"), std::string_view::npos); }},
      {"find a tag after one long cluster",
       [&] { EXPECT_EQ(findAtBoundary(cluster + "<x>", "<x>"), cluster.size()); }},
      {"prefix followed by one long cluster", [&] { EXPECT_FALSE(startsWithAtBoundary(cluster, "a")); }},
      {"boundary inside one long cluster", [&] { EXPECT_FALSE(isGraphemeBoundary(cluster, cluster.size() / 2 + 1)); }},
      {"trim white space before marks", [&] { EXPECT_EQ(trimWhiteSpace(spacedMarks).size(), spacedMarks.size() - 1); }},
      {"split white space before marks", [&] { EXPECT_EQ(splitWhiteSpace(spacedMarks).size(), kSize / 3); }},
      {"join white space before marks",
       [&] { EXPECT_EQ(joinWhiteSpacePieces(spacedMarks), repeat(mark + " ", kSize / 3 - 1) + mark); }},
  };
  for (const Case& c : cases) testing::finishesWithin(c.name, c.check);
}

TEST(CaseMapping, UsesFullUnicodeMappings) {
  EXPECT_EQ(upperCase("beta-1"), "BETA-1");
  EXPECT_EQ(lowerCase("BeTa"), "beta");
  EXPECT_EQ(upperCase("stra\u00dfe"), "STRASSE");
  EXPECT_EQ(upperCase("\ufb01"), "FI");
  EXPECT_EQ(upperCase("\u00e9t\u00e9"), "\u00c9T\u00c9");
  EXPECT_EQ(lowerCase("\u0130"), "i\u0307");  // root locale, not Turkish
  EXPECT_EQ(upperCase("i"), "I");
  EXPECT_EQ(lowerCase("\u212a"), "k");  // KELVIN SIGN
  EXPECT_EQ(upperCase(""), "");
}

TEST(CompareNumeric, ComparesDigitRunsByValue) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.9.2", "1.10.0", -1},
      {"1.10.0", "1.9.2", 1},
      {"1.2.0", "1.2.0", 0},
      {"", "", 0},
      {"", "1", -1},
      {"1.2", "1.2.0", -1},
      {"2", "10", -1},
      {"a2", "a10", -1},
      {"1.1", "1.01", -1},
      {"1.01", "1.1", 1},
      {"1.01.3", "1.1.2", 1},  // values decide before leading zeros
      {"007", "7", 1},
      {"0", "00", -1},
      {"123456789012345678901234567890", "123456789012345678901234567891", -1},
      {"99999999999999999999", "100000000000000000000", -1},
      {"B", "a", -1},  // case-sensitive, code point order
      {"a", "B", 1},
      {"1a", "1b", -1},
      {"1-beta", "1.0", -1},  // '-' < '.'
      {"x\u00e9", "x\U0001F600", -1},
      {"v1.2-rc1", "v1.2-rc10", -1},
  };
  for (const Case& c : cases) {
    int got = compareNumeric(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

TEST(Utf8, RepairsIllFormedBytes) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("plain \u00e9 \U0001F600"));
  EXPECT_FALSE(isValidUtf8("\xff"));
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(isValidUtf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(isValidUtf8("abc\xe2\x82"));   // cut short

  EXPECT_EQ(repairUtf8("ok \u00e9"), "ok \u00e9");
  EXPECT_EQ(repairUtf8("a\xff" "b"), "a\uFFFD" "b");
  EXPECT_EQ(repairUtf8("abc\xe2\x82"), "abc\uFFFD");
  EXPECT_EQ(repairUtf8("\xc0\xaf"), "\uFFFD\uFFFD");
  EXPECT_EQ(repairUtf8("\xed\xa0\x80x"), "\uFFFD\uFFFD\uFFFDx");
}

// Environment values and plist strings are not checked by the JSON reader:
// arbitrary bytes must never read out of bounds, and repairing them must give
// text every function accepts.
TEST(Utf8, ArbitraryBytesStaySafe) {
  std::mt19937 random(7);
  const char alphabet[] = {'a', ' ', '\r', '\n', '-', '\x80', '\xbf', '\xc3', '\xa9', '\xe2', '\x80', '\x8b',
                           '\xf0', '\x9f', '\x98', '\xed', '\xff', '\xcc', '\x81', '1', '0'};
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    for (size_t k = random() % 24; k > 0; --k) bytes += alphabet[random() % sizeof alphabet];
    SCOPED_TRACE(::testing::PrintToString(bytes));
    EXPECT_LE(graphemePrefixLength(bytes, 3), bytes.size());
    EXPECT_LE(graphemeCount(bytes), bytes.size());
    std::string_view trimmed = trimWhiteSpace(bytes);
    EXPECT_TRUE(trimmed.empty() || (trimmed.data() >= bytes.data() && trimmed.end() <= bytes.data() + bytes.size()));
    for (std::string_view piece : splitWhiteSpace(bytes)) EXPECT_FALSE(piece.empty());
    trimSpaces(bytes);
    findAtBoundary(bytes, "-");
    compareNumeric(bytes, "1-0");

    std::string repaired = repairUtf8(bytes);
    ASSERT_TRUE(isValidUtf8(repaired));
    EXPECT_EQ(isValidUtf8(bytes), repaired == bytes);
    EXPECT_EQ(graphemeCount(repaired), icuBoundaries(repaired).size() - 1);
    upperCase(repaired);
    lowerCase(repaired);
  }
}

}  // namespace
}  // namespace tavix::text
