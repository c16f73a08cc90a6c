// Markdown as the page shows it: the usual forms as our elements, and
// whatever a hostile text holds as text, never as markup that loads or leads
// anywhere.

#include "ctl/markdown_html.h"

#include <gtest/gtest.h>

#include <string>

#include "ctl/conversation_page.h"

namespace tavix {
namespace {

// Uses the page's own escaping as the text writer, so the expected strings show its escapes (&lt;,
// &amp;, &quot;) and its control-character spans. A render that answers false fails the test here.
std::string rendered(std::string_view source) {
  std::string out;
  EXPECT_TRUE(MarkdownHtml::render(source, out, [](std::string& html, std::string_view piece) {
    ConversationPage::appendText(html, piece);
  }));
  return out;
}

TEST(MarkdownHtml, TheUsualFormsAreShownAsOurElements) {
  struct Case {
    const char* source;
    const char* html;
  };
  // Each expected string is the whole output. It holds the md div, a newline after each closing
  // block tag other than table sections, cells and the md div, and headings as <p class="h hN">. A
  // list starting at 3 gets start="3". Two trailing spaces make a <br>, while a bare line break
  // stays a newline.
  const Case cases[] = {
      {"**bold**, _em_ and `a < b`", "<div class=\"md\"><p><strong>bold</strong>, <em>em</em> and <code>a &lt; b</code></p>\n</div>"},
      {"# Title\n## Sub", "<div class=\"md\"><p class=\"h h1\">Title</p>\n<p class=\"h h2\">Sub</p>\n</div>"},
      {"```cpp\nint x = 1 < 2;\n```", "<div class=\"md\"><pre><code>int x = 1 &lt; 2;\n</code></pre>\n</div>"},
      {"- one\n- two", "<div class=\"md\"><ul><li>one</li>\n<li>two</li>\n</ul>\n</div>"},
      {"3. three\n4. four", "<div class=\"md\"><ol start=\"3\"><li>three</li>\n<li>four</li>\n</ol>\n</div>"},
      {"- [ ] to do\n- [x] done", "<div class=\"md\"><ul><li>\u2610 to do</li>\n<li>\u2611 done</li>\n</ul>\n</div>"},
      {"> quoted", "<div class=\"md\"><blockquote><p>quoted</p>\n</blockquote>\n</div>"},
      {"| a | b |\n|---|---|\n| 1 | 2 |",
       "<div class=\"md\"><div class=\"table\"><table><thead><tr><th>a</th><th>b</th></tr>\n</thead><tbody><tr>"
       "<td>1</td><td>2</td></tr>\n</tbody></table></div>\n</div>"},
      {"~~gone~~\n\n---", "<div class=\"md\"><p><del>gone</del></p>\n<hr>\n</div>"},
      {"line one\nline two  \nthree", "<div class=\"md\"><p>line one\nline two<br>three</p>\n</div>"},
  };
  for (const Case& c : cases) EXPECT_EQ(rendered(c.source), c.html) << c.source;
}

// Raw HTML stays its characters; links and images show their text and
// address as text; no attribute but our own is ever written.
TEST(MarkdownHtml, HostileMarkdownStaysText) {
  struct Case {
    const char* source;
    const char* html;
  };
  // With raw HTML off, tags are escaped text, and the blank line splits the div example into two
  // paragraphs. A link address of any scheme is escaped text in an address span, and an autolink
  // shows its address once. Typed entities reach the writer as typed, so their ampersand is
  // escaped and they are not decoded.
  const Case cases[] = {
      {"<script>alert(1)</script>", "<div class=\"md\"><p>&lt;script&gt;alert(1)&lt;/script&gt;</p>\n</div>"},
      {"<div onclick=\"x()\">\n\nblock\n</div>",
       "<div class=\"md\"><p>&lt;div onclick=&quot;x()&quot;&gt;</p>\n<p>block\n&lt;/div&gt;</p>\n</div>"},
      {"a <img src=x onerror=alert(2)> b", "<div class=\"md\"><p>a &lt;img src=x onerror=alert(2)&gt; b</p>\n</div>"},
      {"[click](javascript:alert(3))",
       "<div class=\"md\"><p><span class=\"link\">click</span> <span class=\"address\">(javascript:alert(3))</span></p>\n</div>"},
      {"[data](data:text/html;base64,PHNjcmlwdD4=)",
       "<div class=\"md\"><p><span class=\"link\">data</span> <span class=\"address\">(data:text/html;base64,PHNjcmlwdD4=)</span></p>\n</div>"},
      {"![a cat](http://127.0.0.1:9/cat.png)",
       "<div class=\"md\"><p><span class=\"image\">[image: a cat]</span> <span class=\"address\">(http://127.0.0.1:9/cat.png)</span></p>\n</div>"},
      {"see https://example.com/x?a=1&b=2 now",
       "<div class=\"md\"><p>see <span class=\"link\">https://example.com/x?a=1&amp;b=2</span> now</p>\n</div>"},
      {"[x](<\"onmouseover=alert(4)>)",
       "<div class=\"md\"><p><span class=\"link\">x</span> <span class=\"address\">(&quot;onmouseover=alert(4))</span></p>\n</div>"},
      {"&lt;b&gt; &amp; &#60;", "<div class=\"md\"><p>&amp;lt;b&amp;gt; &amp;amp; &amp;#60;</p>\n</div>"},
  };
  for (const Case& c : cases) EXPECT_EQ(rendered(c.source), c.html) << c.source;
  // The explicit length keeps the source from ending at its NUL. The renderer draws the NUL
  // itself. The escape byte is plain text that the writer draws as a control span, which leaves
  // "[31m" as plain characters.
  std::string controls = rendered(std::string_view("nul \0 esc \x1b[31m", 16));
  EXPECT_NE(controls.find("<span class=\"ctl\">\u2400</span>"), std::string::npos) << controls;
  EXPECT_NE(controls.find("<span class=\"ctl\">\u241B</span>[31m"), std::string::npos) << controls;
}

// Nesting deeper than the page shows keeps its text and closes every element
// it opened; a long list costs time in proportion to its length.
TEST(MarkdownHtml, DeepNestingAndLongListsStayBounded) {
  // The quotes nest 2000 deep. The md div takes the first of the 16 open elements that
  // kDeepestNesting allows, so 15 blockquotes are shown. The paragraph below them shows only its
  // text.
  std::string deep(2000, '>');
  deep += " bottom";
  std::string html = rendered(deep);
  EXPECT_NE(html.find("bottom"), std::string::npos);
  size_t opened = 0, closed = 0;
  for (size_t at = html.find("<blockquote>"); at != std::string::npos; at = html.find("<blockquote>", at + 1)) ++opened;
  for (size_t at = html.find("</blockquote>"); at != std::string::npos; at = html.find("</blockquote>", at + 1)) ++closed;
  // A hidden element pushes nullptr, so it writes no closing markup when it is left.
  EXPECT_EQ(opened, closed);
  EXPECT_LT(opened, static_cast<size_t>(MarkdownHtml::kDeepestNesting));

  std::string nested;
  // Line i is indented 2i spaces, which puts it inside the previous line's item. The lists
  // therefore nest 300 deep, and each level's text must still appear.
  for (int i = 0; i < 300; ++i) nested += std::string(2 * static_cast<size_t>(i), ' ') + "- *level*\n";
  html = rendered(nested);
  size_t lists = 0, levels = 0;
  for (size_t at = html.find("<ul>"); at != std::string::npos; at = html.find("<ul>", at + 1)) ++lists;
  for (size_t at = html.find("level"); at != std::string::npos; at = html.find("level", at + 1)) ++levels;
  EXPECT_GT(lists, 2u);
  EXPECT_LE(lists, static_cast<size_t>(MarkdownHtml::kDeepestNesting));
  EXPECT_EQ(levels, 300u) << "every level's text is shown";

  std::string many;
  // One million items in one tight list, each expected as <li>x</li>.
  for (int i = 0; i < 1000000; ++i) many += "- x\n";
  html = rendered(many);
  size_t items = 0;
  for (size_t at = html.find("<li>x</li>"); at != std::string::npos; at = html.find("<li>x</li>", at + 1)) ++items;
  EXPECT_EQ(items, 1000000u);
}

}  // namespace
}  // namespace tavix
