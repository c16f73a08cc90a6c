// Help wrapped to the terminal and sizes for people.

#include "ctl/text_layout.h"

#include <gtest/gtest.h>

namespace tavix {
namespace {

// The third case shows the hanging indent: continuation lines sit under the description at column
// 16. The fourth keeps an unbreakable word whole and moves "x" under the two-space indentation.
// The fifth counts each CJK character as two columns, so "日本 語語" fills 4 + 1 + 4 = 9 columns
// exactly.
TEST(CaptureCtl, HelpWrapsUnderItsDescriptionColumn) {
  struct Case {
    const char* text;
    size_t width;
    const char* wrapped;
  };
  const Case cases[] = {
      {"short line\n", 20, "short line\n"},
      {"one two three four five six\n", 10, "one two\nthree four\nfive six\n"},
      {"  -f,--follow   Keep printing new events as they are filed\n", 40,
       "  -f,--follow   Keep printing new events\n                as they are filed\n"},
      {"  averyveryverylongwordthatcannotbreak x\n", 30, "  averyveryverylongwordthatcannotbreak\n  x\n"},
      {"\u65E5\u672C \u8A9E\u8A9E \u65E5\u672C", 9, "\u65E5\u672C \u8A9E\u8A9E\n\u65E5\u672C"},
      {"no wrap at width 0", 0, "no wrap at width 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(CaptureCtl::wrapText(c.text, c.width), c.wrapped) << c.text;
}

// Units are decimal (1000, not 1024), with one decimal place, and the singular "byte" is used for
// a count of 1.
TEST(CaptureCtl, SizesForPeople) {
  EXPECT_EQ(CaptureCtl::byteSize(0), "0 bytes");
  EXPECT_EQ(CaptureCtl::byteSize(1), "1 byte");
  EXPECT_EQ(CaptureCtl::byteSize(999), "999 bytes");
  EXPECT_EQ(CaptureCtl::byteSize(2600), "2.6 KB");
  EXPECT_EQ(CaptureCtl::byteSize(200'000'000), "200.0 MB");
}

}  // namespace
}  // namespace tavix
