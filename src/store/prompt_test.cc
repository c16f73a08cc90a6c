#include "store/prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest/capture_digest.h"
#include "large_inputs.h"
#include "store/hook_capture_store.h"
#include "text/unicode_text.h"

namespace tavix {
namespace {

// SHA-256 of "Fix the build" and of zero bytes, computed independently.
constexpr char kFixTheBuild[] = "0201e6edf2ecdee074810e40fd418a41cfde45419d258943be9c33884684d95f";
constexpr char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// SHA-256 of "a b".
constexpr char kAB[] = "c8687a08aa5d6ed2044328fa6a697ab8e96dc34291e8c2034ae8c38e6fcc6d65";

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

struct VisibleCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(PromptVisibleText, RemovesLeadingReminderBlocksOnly) {
  const std::vector<VisibleCase> cases = {
      {"plain word", "hi", "hi"},
      {"white space around", " \t\r\n hi \n\t ", "hi"},
      {"unicode white space around", "\u3000\u00a0\u0085hi\u2029\u202f", "hi"},
      {"zero-width space is kept", "\u200bhi\u200b", "\u200bhi\u200b"},
      {"inner spacing kept", "  Fix  the\n build ", "Fix  the\n build"},
      {"two blocks then a word", "<system-reminder>a</system-reminder><system-reminder>b</system-reminder> hi", "hi"},
      {"blocks separated by white space",
       "\n <system-reminder>a</system-reminder>\n\n<system-reminder>b</system-reminder>\u00a0hi", "hi"},
      {"block then two spaces", "<system-reminder>ctx</system-reminder>  Fix the build", "Fix the build"},
      {"unclosed block", "<system-reminder>everything else hi", ""},
      {"closed then unclosed", "<system-reminder>a</system-reminder> <system-reminder>hi", ""},
      {"lone closed block", "<system-reminder>x</system-reminder>", ""},
      {"block not at start", "hi <system-reminder>x</system-reminder>", "hi <system-reminder>x</system-reminder>"},
      {"later block kept", "<system-reminder>a</system-reminder> hi <system-reminder>b</system-reminder>",
       "hi <system-reminder>b</system-reminder>"},
      {"capital tag", "<SYSTEM-REMINDER>x</SYSTEM-REMINDER> hi", "<SYSTEM-REMINDER>x</SYSTEM-REMINDER> hi"},
      {"nested block ends at first close",
       "<system-reminder>a<system-reminder>b</system-reminder> c </system-reminder> ", "c </system-reminder>"},
      {"empty", "", ""},
      {"white space only", " \t\u3000\n", ""},
      // A tag followed by a combining mark is not the tag: the characters differ.
      {"opening tag with combining mark", "<system-reminder>\u0301x</system-reminder> hi",
       "<system-reminder>\u0301x</system-reminder> hi"},
      {"closing tag with combining mark", "<system-reminder>x</system-reminder>\u0301 hi", ""},
      {"closing tag glued to a prepended mark", "<system-reminder>x\u0600</system-reminder> hi", ""},
      {"combining mark then real close", "<system-reminder>x</system-reminder>\u0301</system-reminder> hi", "hi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Prompt::visibleText(c.input), c.expected) << c.name;
  }
}

TEST(PromptIsAutomatic, MatchesOnlyTheExactOpenings) {
  const struct {
    std::string text;
    bool expected;
  } cases[] = {
      {"Continue with the task described in the conversation", true},
      {"Continue with the task described in the conversation summary above.", true},
      {"This session is being continued from a previous conversation that ran out of context.", true},
      {"This session is being continued from a previous conversation", true},
      {"continue with the task described in the conversation", false},
      {" Continue with the task described in the conversation", false},
      {"Continue with the task described in the conversatio", false},
      {"Please continue with the task described in the conversation", false},
      {"This session is being continued", false},
      // The last letter with a combining accent is another character.
      {"Continue with the task described in the conversation\u0301 and more", false},
      {"This session is being continued from a previous conversation\u0308", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Prompt::isAutomatic(c.text), c.expected) << c.text;
  }
}

TEST(RequestDigest, IgnoresSpacingAndLeadingReminders) {
  const std::vector<std::string> same = {
      "Fix the build",
      "Fix  the   build",
      "Fix\tthe\nbuild",
      "Fix\r\nthe\r\n\r\nbuild",
      "Fix\u00a0the\u3000build",
      "  Fix the build\n\n",
      "<system-reminder>ctx</system-reminder>\nFix   the build",
      "<system-reminder>a</system-reminder><system-reminder>b</system-reminder> Fix the\tbuild",
  };
  for (const auto& text : same) {
    EXPECT_EQ(HookCaptureStore::requestDigest(text), kFixTheBuild) << text;
  }
  const std::vector<std::string> different = {
      "Fix\u200bthe build",  // a zero-width space is not white space
      "fix the build",
      "Fix the build.",
      "Fix the bu ild",
      "Fi\u0301x the build",
      "hi <system-reminder>x</system-reminder> Fix the build",
  };
  for (const auto& text : different) {
    EXPECT_NE(HookCaptureStore::requestDigest(text), kFixTheBuild) << text;
  }
  for (const std::string empty :
       {"", "   ", "\t\n\u00a0\u2028", "<system-reminder>x</system-reminder>", "<system-reminder>never closed"}) {
    EXPECT_EQ(HookCaptureStore::requestDigest(empty), kEmpty) << empty;
  }
}

// The digest is taken of the joined text as it is made, span by span: it must
// be the digest of the whole joined text (pieces between runs of white
// space, one space between each two), for spans of every length against
// the hash's 64-byte blocks, non-ASCII white space, runs at either end and
// reminder blocks before the request.
TEST(RequestDigest, IsTheDigestOfTheJoinedTextWhole) {
  const auto joinedDigest = [](std::string_view prompt) {
    std::string joined;
    for (std::string_view piece : text::splitWhiteSpace(Prompt::visibleRange(prompt))) {
      joined += (joined.empty() ? "" : " ") + std::string(piece);
    }
    return CaptureDigest::string(joined);
  };
  std::vector<std::string> prompts = {
      "",
      "x",
      " \u00a0x\u3000",
      "<system-reminder>a b</system-reminder>\u2028 one \u0085two\u00a0\u00a0three\u1680four\u2000five\u200a "
      "six\u2028seven\u2029eight\u202fnine\u205f\tten\u3000",
      "caf\u00e9  \u2014 \u65e5\u672c\u8a9e too \U0001F600.\n\tThen run\u200bit \u0301",
  };
  // Words of every length from 1 to 130 bytes, and runs of one to three
  // white-space characters, so that spans begin and end at every offset of a
  // block and cross one or two of them.
  const std::string runs[] = {" ", "\n", "  ", "\r\n", "\u00a0", " \u3000\t"};
  for (size_t length = 1; length <= 130; length += 3) {
    std::string prompt;
    for (size_t k = 0; k < 12; ++k) prompt += std::string(length + k, static_cast<char>('a' + k)) + runs[(length + k) % 6];
    prompts.push_back(prompt);
    prompts.push_back(runs[length % 6] + prompt + "<end>");
  }
  for (const std::string& prompt : prompts) {
    EXPECT_EQ(HookCaptureStore::requestDigest(prompt), joinedDigest(prompt)) << ::testing::PrintToString(prompt);
  }
}

// White space is exactly the White_Space set: every code point of the plane
// either separates two words like a space does or becomes part of the word.
TEST(RequestDigest, WhiteSpaceIsExactlyTheWhiteSpaceSet) {
  const std::vector<char32_t> whiteSpace = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                            0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F,
                                            0x205F, 0x3000};
  std::vector<char32_t> separating;
  for (char32_t c = 0; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (HookCaptureStore::requestDigest("a" + utf8(c) + "b") == kAB) separating.push_back(c);
  }
  EXPECT_EQ(separating, whiteSpace);
  EXPECT_NE(HookCaptureStore::requestDigest("a" + utf8(0x1F600) + "b"), kAB);
}

// Prompts of several megabytes in the shapes that cost most: the rules walk
// them once, so each case ends in well under a second; a rule that copied or
// rescanned the rest of the text per block would take many minutes.
TEST(PromptLargeInputs, CleaningAndDigestWalkTheTextOnce) {
  using testing::repeat;
  constexpr size_t kSize = 8'000'000;
  const std::string open = "<system-reminder>", close = "</system-reminder>";
  const std::string mark = "\u0301", flag = "\U0001F1EB\U0001F1F7";
  struct Case {
    const char* name;
    std::string prompt;
    std::string visible;
  };
  const std::string closed = open + "x" + close + " ";
  const std::string nested = open + open + "x" + close;
  const std::string offBoundary = close + mark;  // a closing tag followed by a mark is no tag
  const Case cases[] = {
      {"closed blocks", repeat(closed, kSize / closed.size()) + "hi", "hi"},
      {"blocks holding a second opening", repeat(nested, kSize / nested.size()) + "hi", "hi"},
      {"block never closed on a boundary", open + repeat(offBoundary, kSize / offBoundary.size()), ""},
      {"block of one long cluster", open + "a" + repeat(mark, kSize / 2) + close + " hi", "hi"},
      {"block of regional indicators", open + repeat(flag, kSize / 8) + close + "\nhi", "hi"},
      {"white space and marks after a block", open + close + repeat(" " + mark, kSize / 3),
       repeat(mark + " ", kSize / 3 - 1) + mark},
  };
  for (const Case& c : cases) {
    testing::finishesWithin(c.name, [&] { EXPECT_EQ(Prompt::visibleText(c.prompt), c.visible) << c.name; });
  }

  // The digest splits at every run of white space and joins with one space.
  struct DigestCase {
    const char* name;
    std::string request;
    std::string joined;
  };
  const DigestCase digests[] = {
      {"one-letter words", repeat("a\t\u00a0", kSize / 4), repeat("a ", kSize / 4 - 1) + "a"},
      {"white space before marks", repeat("\u3000" + mark, kSize / 5), repeat(mark + " ", kSize / 5 - 1) + mark},
      {"closed blocks before words", repeat(closed, kSize / 2 / closed.size()) + repeat("w\n", kSize / 4),
       repeat("w ", kSize / 4 - 1) + "w"},
  };
  for (const DigestCase& c : digests) {
    testing::finishesWithin(c.name, [&] {
      EXPECT_EQ(HookCaptureStore::requestDigest(c.request), CaptureDigest::string(c.joined)) << c.name;
    });
  }
}

}  // namespace
}  // namespace tavix
