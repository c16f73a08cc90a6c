// The page of captured conversations: what each kind of event shows, and that
// captured text never becomes markup.

#include "ctl/conversation_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace tavix {
namespace {

using testing::TempDir;
using testing::writeFile;

// The conversation of the event file `name` in the folder, as a listing
// finds it (or as it was listed, when it is gone).
CapturedEvents::Conversation listed(const CapturedEvents::FolderReader& events, const std::string& name) {
  std::optional<CapturedEvents::ItemState> state = events.state(name);
  return CapturedEvents::conversation(events, name, state.value_or(CapturedEvents::ItemState{}));
}

// The page for one event file holding `lines`.
std::string pageOf(const TempDir& dir, const std::string& lines, size_t longestText = 100000) {
  const std::string name = std::string(64, 'a') + ".jsonl";
  writeFile(dir / name, lines);
  CapturedEvents::FolderReader events = CapturedEvents::FolderReader::openIfPresent(dir.path());
  ConversationPage::Options options;
  options.now = 787000000;
  options.folder = dir.path();
  options.longestText = longestText;
  std::string page;
  ConversationPage::write(events, {{listed(events, name), "aaaaaaaa", "a <label>"}}, options,
                          [&](std::string_view piece) { page.append(piece); });
  return page;
}

std::string line(const std::string& tool, const std::string& arguments, const std::string& extra = "") {
  return R"({"at":787000000.25,"generation":"g","tool":")" + tool + R"(","arguments":)" + arguments + extra + "}\n";
}

TEST(ConversationPage, CapturedBytesAreTextNeverMarkup) {
  struct Case {
    std::string captured;
    std::string html;
  };
  const Case cases[] = {
      {"plain words", "plain words"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"<img src=x onerror=alert(2)>", "&lt;img src=x onerror=alert(2)&gt;"},
      {"\" onmouseover='x' &amp;", "&quot; onmouseover=&#39;x&#39; &amp;amp;"},
      {"tab\there\nnext line\r\nafter CR LF", "tab\there\nnext line\nafter CR LF"},
      {"lone\rCR", "lone<span class=\"ctl\">\u240D</span>CR"},
      {"\x1b[31mred", "<span class=\"ctl\">\u241B</span>[31mred"},
      {std::string("nul\0end", 7), "nul<span class=\"ctl\">\u2400</span>end"},
      {"del\x7f", "del<span class=\"ctl\">\u2421</span>"},
      {"C1 \xc2\x9b", "C1 <span class=\"ctl\">U+009B</span>"},
      {"a\u202Eb\u2066c", "a<span class=\"ctl\">U+202E</span>b<span class=\"ctl\">U+2066</span>c"},
      {"bad \xff\xfe bytes", "bad <span class=\"bad\">\uFFFD</span><span class=\"bad\">\uFFFD</span> bytes"},
      {"cut \xe2\x82", "cut <span class=\"bad\">\uFFFD</span>"},
      {"caf\u00e9 \u2014 \u4e2d \U0001F469\u200D\U0001F4BB \uFEFF", "caf\u00e9 \u2014 \u4e2d \U0001F469\u200D\U0001F4BB \uFEFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConversationPage::text(c.captured), c.html) << c.captured;
}

TEST(ConversationPage, EachKindOfEventShowsWhatItCarries) {
  struct Case {
    std::string line;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {line("capture_event", R"({"hook_event_name":"UserPromptSubmit","prompt":"<system-reminder>r</system-reminder>\nFix <b>it</b>","prompt_id":"p1"})"),
       {"<li class=\"event prompt\">", "<span class=\"kind\">Prompt</span>", "<div class=\"text\">Fix &lt;b&gt;it&lt;/b&gt;</div>",
        "<summary>Added in front by the client", "&lt;system-reminder&gt;r&lt;/system-reminder&gt;",
        "<summary>1 more field: prompt_id</summary>"}},
      {line("capture_event", R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":"{\"command\":\"make test\"}","tool_response":{"stdout":"ok","stderr":""}})", R"(,"asked":true)"),
       {"<li class=\"event tool\">", "<span class=\"kind\">Tool call: Bash</span>", "first message here</span>",
        "<div class=\"label\">Input</div><dl class=\"fields\"><dt>command</dt><dd><div class=\"text\">make test</div>",
        "<div class=\"label\">Output</div><dl class=\"fields\"><dt>stdout</dt><dd><div class=\"text\">ok</div>"}},
      {line("capture_event", R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"/a"}})"),
       {"<span class=\"kind\">Tool call (before it ran): Read</span>", "<dt>file_path</dt><dd><div class=\"text\">/a</div>"}},
      {line("capture_event", R"({"hook_event_name":"MessageDisplay","delta":"Here is the plan."})"),
       {"<li class=\"event assistant\">", "<span class=\"kind\">Assistant</span>", "<div class=\"text\">Here is the plan.</div>"}},
      {line("capture_event", R"({"hook_event_name":"Stop","stop_hook_active":false,"last_assistant_message":"Done."})"),
       {"<span class=\"kind\">End of turn</span>", "<div class=\"label\">Assistant's last message</div><div class=\"text\">Done.</div>",
        "<dt>stop_hook_active</dt><dd><div class=\"text mono\">false</div>"}},
      {line("capture_event", R"({"hook_event_name":"StopFailure","error":"rate_limit","last_assistant_message":"API Error: 429"})", R"(,"askedLater":true)"),
       {"<li class=\"event failure\">", "<span class=\"kind\">Turn failed</span>", "<div class=\"text\">rate_limit</div>",
        "at a later turn</span>", "API Error: 429"}},
      {line("capture_first_message", R"({"tavix_session_key":"k","message":"My first message","transcript_message":"My first message!"})"),
       {"<li class=\"event first\">", "as the model sent it back", "<div class=\"label\">Message</div><div class=\"text\">My first message</div>",
        "<div class=\"label\">Message from the transcript</div><div class=\"text\">My first message!</div>", "tavix_session_key"}},
      {line("submit_review", R"({"request":"Is 2+2 4?","answer":"Yes.","context":[{"role":"tool <result>","text":"4"}]})"),
       {"<li class=\"event review\">", "Submitted for review", "<div class=\"label\">Question</div><div class=\"text\">Is 2+2 4?</div>",
        "<div class=\"label\">Answer</div><div class=\"text\">Yes.</div>",
        "<div class=\"label\">Context: tool &lt;result&gt;</div><div class=\"text\">4</div>"}},
      {line("capture_event", R"({"hook_event_name":"PostToolBatch","tool_calls":"[{\"tool_name\":\"Read\"}]"})"),
       {"<span class=\"kind\">Tool calls of one step</span>", "<dt>tool_name</dt><dd><div class=\"text\">Read</div>"}},
      {line("capture_event", R"({"hook_event_name":"Notification","message":"<b>hi</b>"})", R"(,"truncated":true)"),
       {"<li class=\"event raw\">", "Unknown event: capture_event Notification (shown as stored)", "truncated: the receiver cut",
        "&quot;message&quot;:&quot;&lt;b&gt;hi&lt;/b&gt;&quot;"}},
      {line("some_tool", R"({"x":1})"), {"Unknown event: some_tool (shown as stored)", "&quot;some_tool&quot;"}},
      {"{\"at\":1,\"tool\":\"capture_event\",\"arguments\":\"not an object\"}\n", {"Unknown event (shown as stored)"}},
      {"[\"not\",\"an\",\"object\"]\n", {"Unknown event (shown as stored)", "[&quot;not&quot;,"}},
      {"torn <i>\xff\n", {"Not a whole event (shown as stored)", "torn &lt;i&gt;<span class=\"bad\">"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string page = pageOf(dir, c.line);
    for (const std::string& fragment : c.shown) EXPECT_NE(page.find(fragment), std::string::npos) << fragment << "\nin\n" << page;
    EXPECT_NE(page.find("<p class=\"meta\">1 event.</p>"), std::string::npos) << c.line;
  }
}

TEST(ConversationPage, TimesAreLocalWithUTCBeside) {
  TempDir dir;
  setenv("TZ", "America/New_York", 1);
  tzset();
  std::string page = pageOf(dir, line("capture_event", R"({"hook_event_name":"Stop"})"));
  unsetenv("TZ");
  tzset();
  EXPECT_NE(page.find("<time datetime=\"2025-12-09T19:06:40.250Z\" title=\"2025-12-09T19:06:40.250Z\">2025-12-09 14:06:40</time>"),
            std::string::npos);
  EXPECT_NE(page.find("America/New_York, EST (UTC-05:00)"), std::string::npos);
}

TEST(ConversationPage, LongTextsAreCutWithTheCountLeftOut) {
  TempDir dir;
  // Characters, not bytes: a letter with its combining mark is one.
  std::string accented;
  for (int i = 0; i < 12; ++i) accented += "e\xcc\x81";
  std::string page = pageOf(dir, line("capture_event", R"({"hook_event_name":"MessageDisplay","delta":")" + accented + R"("})"), 10);
  std::string kept;
  for (int i = 0; i < 10; ++i) kept += "e\xcc\x81";
  EXPECT_NE(page.find("<div class=\"text\">" + kept + "</div><p class=\"cut\">\u2026 2 more characters not shown"), std::string::npos)
      << page;
  page = pageOf(dir, line("capture_event", R"({"hook_event_name":"MessageDisplay","delta":"0123456789"})"), 10);
  EXPECT_EQ(page.find("class=\"cut\""), std::string::npos);
}

TEST(ConversationPage, LongOutputsAreFoldedWithTheirSize) {
  TempDir dir;
  std::string output;
  for (int i = 0; i < 40; ++i) output += "line\\n";
  std::string page = pageOf(dir, line("capture_event", R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"ls"},"tool_response":")" + output + R"("})"));
  EXPECT_NE(page.find("<details class=\"block\"><summary><span class=\"label\">Output</span> \u00B7 200 bytes, 41 lines</summary>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<div class=\"block\"><div class=\"label\">Input</div>"), std::string::npos);
}

// The page is handed over as it is made, never held whole: a conversation of
// many events comes in pieces of about 64 KiB.
TEST(ConversationPage, ThePageIsWrittenAsTheEventsAreRead) {
  TempDir dir;
  std::string lines;
  const std::string text(1000, 'x');
  for (int i = 0; i < 3000; ++i) lines += line("capture_event", R"({"hook_event_name":"MessageDisplay","delta":")" + text + R"("})");
  const std::string name = std::string(64, 'b') + ".jsonl";
  writeFile(dir / name, lines);
  CapturedEvents::FolderReader folder = CapturedEvents::FolderReader::openIfPresent(dir.path());
  size_t pieces = 0, largest = 0, total = 0;
  int64_t events = ConversationPage::write(folder, {{listed(folder, name), "bbbbbbbb", ""}}, {}, [&](std::string_view piece) {
    ++pieces;
    largest = std::max(largest, piece.size());
    total += piece.size();
  });
  EXPECT_EQ(events, 3000);
  EXPECT_GT(total, 3000u * 1000u);
  EXPECT_LT(largest, 80u * 1024u);
}

TEST(ConversationPage, ManyConversationsHaveAnIndexAndAGoneFileIsEmpty) {
  TempDir dir;
  const std::string one = std::string(64, 'c') + ".jsonl", gone = std::string(64, 'd') + ".jsonl";
  writeFile(dir / one, line("capture_event", R"({"hook_event_name":"Stop"})"));
  writeFile(dir / gone, line("capture_event", R"({"hook_event_name":"Stop"})"));
  CapturedEvents::FolderReader events = CapturedEvents::FolderReader::openIfPresent(dir.path());
  std::vector<ConversationPage::Entry> entries = {{listed(events, one), "cccccccc", "first <b>"},
                                                  {listed(events, gone), "dddddddd", ""}};
  std::filesystem::remove(dir / gone);  // removed after the listing
  std::string page;
  ConversationPage::write(events, entries, {}, [&](std::string_view piece) { page.append(piece); });
  EXPECT_NE(page.find("<li><a href=\"#c-" + std::string(64, 'c') + "\">cccccccc</a>: first &lt;b&gt;</li>"), std::string::npos);
  EXPECT_NE(page.find("<section class=\"conversation\" id=\"c-" + std::string(64, 'd') + "\">"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"meta\">0 events.</p>"), std::string::npos);
  EXPECT_NE(page.find("</html>\n"), std::string::npos);
}

}  // namespace
}  // namespace tavix
