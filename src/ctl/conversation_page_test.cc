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
  CapturedEvents::Conversation conversation = listed(events, name);
  ConversationPage::write(events, {{conversation, "aaaaaaaa", "a <label>", ConversationPage::summarise(events, conversation)}},
                          options, [&](std::string_view piece) { page.append(piece); });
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
       {"<li class=\"event prompt\">", "<span class=\"kind\">Prompt</span>", "<div class=\"md\"><p>Fix &lt;b&gt;it&lt;/b&gt;</p>",
        "<summary>Added in front by the client", "&lt;system-reminder&gt;r&lt;/system-reminder&gt;",
        "<details class=\"more\"><summary>details</summary><dl class=\"fields\"><dt>prompt_id</dt>"}},
      {line("capture_event", R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":"{\"command\":\"make test\"}","tool_response":{"stdout":"ok","stderr":""}})", R"(,"asked":true)"),
       {"<li class=\"event tool\">", "<span class=\"kind\">Bash</span><span class=\"gist\">make test</span>",
        "<details class=\"block\"><summary><span class=\"label\">Input</span> \u00B7 23 bytes</summary><dl class=\"fields\"><dt>command</dt>",
        "<div class=\"label\">Output</div><dl class=\"fields\"><dt>stdout</dt><dd><div class=\"text\">ok</div>",
        "<li class=\"event ask\"><details><summary><span class=\"badge\">Tavix asked the model for the person's first message here"}},
      {line("capture_event", R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"/a"}})"),
       {"<span class=\"kind\">Read</span><span class=\"note\">before it ran</span><span class=\"gist\">/a</span>",
        "<dt>file_path</dt><dd><div class=\"text\">/a</div>"}},
      {line("capture_event", R"({"hook_event_name":"PostToolUseFailure","tool_name":"Bash","tool_input":{"command":"false"},"error":"exit 1"})"),
       {"<li class=\"event tool failed\">", "<span class=\"badge\">failed</span>",
        "<div class=\"label\">Error</div><div class=\"text\">exit 1</div>"}},
      {line("capture_event", R"({"hook_event_name":"MessageDisplay","delta":"Here is **the** plan."})"),
       {"<li class=\"event assistant\">", "<span class=\"kind\">Assistant</span>",
        "<div class=\"md\"><p>Here is <strong>the</strong> plan.</p>"}},
      {line("capture_event", R"({"hook_event_name":"Stop","stop_hook_active":false,"last_assistant_message":"Done."})"),
       {"<span class=\"kind\">Assistant, at the end of the turn</span>", "<div class=\"md\"><p>Done.</p>",
        "<dt>stop_hook_active</dt><dd><div class=\"text mono\">false</div>"}},
      {line("capture_event", R"({"hook_event_name":"StopFailure","error":"rate_limit","last_assistant_message":"API Error: 429"})", R"(,"askedLater":true)"),
       {"<li class=\"event failure\">", "<span class=\"kind\">Turn failed</span>",
        "<div class=\"label\">Error</div><div class=\"text\">rate_limit</div>", "at a later turn</span>", "API Error: 429"}},
      {line("capture_first_message", R"({"tavix_session_key":"k","message":"My first message","transcript_message":"My first message!"})"),
       {"<li class=\"event first\">", "as the model sent it back", "<div class=\"md\"><p>My first message</p>",
        "<dt>transcript_message</dt><dd><div class=\"text\">My first message!</div>"}},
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

// A conversation as the plug-in's hooks send it reads as the conversation:
// each tool call once (the step's batch adds only the call that failed,
// which has no event of its own), Tavix's plumbing as one folded line each,
// the assistant's words once, and the hook's bookkeeping once, in the
// header.
TEST(ConversationPage, AConversationReadsAsTheConversation) {
  const std::string keep = R"("tavix_session_key":"s1","tavix_bridge":"claude-device","session_id":"s1","prompt_id":"p1","agent_id":"","cwd":"/home/me/project","transcript_path":"/home/me/t.jsonl",)";
  auto hook = [&](const std::string& fields) { return line("capture_event", "{" + keep + fields + "}"); };
  const std::string lines =
      hook(R"("hook_event_name":"UserPromptSubmit","prompt":"Fix it")") +
      hook(R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":"{\"command\":\"make\"}","tool_response":"{\"stdout\":\"built\"}","tool_use_id":"t1")") +
      hook(R"("hook_event_name":"PostToolBatch","tool_calls":"[{\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"make\"},\"tool_use_id\":\"t1\",\"tool_response\":\"built\"},{\"tool_name\":\"Read\",\"tool_input\":{\"file_path\":\"/nope\"},\"tool_use_id\":\"t2\",\"tool_response\":\"File does not exist.\"}]")") +
      hook(R"("hook_event_name":"PostToolUse","tool_name":"ToolSearch","tool_input":"{\"query\":\"select:mcp__plugin_tavix_capture__capture_first_message\"}","tool_response":"{}","tool_use_id":"t3")") +
      hook(R"("hook_event_name":"PostToolUse","tool_name":"mcp__plugin_tavix_capture__capture_first_message","tool_input":"{\"message\":\"Fix it\"}","tool_response":"[]","tool_use_id":"t4")") +
      hook(R"("hook_event_name":"PostToolBatch","tool_calls":"[{\"tool_name\":\"ToolSearch\",\"tool_use_id\":\"t3\"},{\"tool_name\":\"mcp__plugin_tavix_capture__capture_first_message\",\"tool_use_id\":\"t4\"}]")") +
      hook(R"("hook_event_name":"MessageDisplay","delta":"All **done**.","message_id":"m1")") +
      hook(R"("hook_event_name":"Stop","stop_hook_active":"false","last_assistant_message":"All **done**.")");
  TempDir dir;
  std::string page = pageOf(dir, lines);
  auto count = [&](const std::string& fragment) {
    size_t n = 0;
    for (size_t at = page.find(fragment); at != std::string::npos; at = page.find(fragment, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<span class=\"kind\">Bash</span>"), 1u) << page;
  EXPECT_EQ(count("<li class=\"event tool failed\"><div class=\"head\"><span class=\"kind\">Read</span><span class=\"gist\">/nope</span>"), 1u);
  EXPECT_EQ(count("<div class=\"label\">Error</div><div class=\"text\">File does not exist.</div>"), 1u);
  EXPECT_EQ(count("Tool calls of one step"), 0u);
  EXPECT_EQ(count("<li class=\"event plumbing\"><details><summary><span class=\"kind\">asked for Tavix&#39;s tool</span>"), 1u);
  EXPECT_EQ(count("<li class=\"event plumbing\"><details><summary><span class=\"kind\">sent Tavix the person&#39;s message</span>"), 1u);
  EXPECT_EQ(count("All <strong>done</strong>."), 1u);
  EXPECT_EQ(count("<span class=\"kind\">End of turn</span>"), 1u);
  // The bookkeeping: in the header, once; on no card.
  EXPECT_EQ(count("<dt>Project</dt><dd title=\"/home/me/project\">project <span class=\"mono\">/home/me/project</span>"), 1u);
  EXPECT_EQ(count("<dt>Session key</dt><dd class=\"mono\">s1</dd>"), 1u);
  EXPECT_EQ(count("<div><dt>Turns</dt><dd>1</dd></div>"), 1u);
  for (const char* key : {"<dt>tavix_session_key</dt>", "<dt>cwd</dt>", "<dt>transcript_path</dt>", "<dt>tavix_bridge</dt>",
                          "<dt>session_id</dt>", "<dt>agent_id</dt>"}) {
    EXPECT_EQ(count(key), 0u) << key;
  }
  EXPECT_EQ(count("<dt>prompt_id</dt>"), 1u) << "on the prompt's card only";
}

// What looks like a credential is marked where it is shown, in plain text
// and in Markdown alike, and a notice ahead of the conversations counts them
// and links to each event that holds one.
TEST(ConversationPage, LikelySecretsAreMarkedAndListedAhead) {
  const std::string token = "ghp_" + std::string(36, 'a').replace(5, 10, "0123456789");
  const std::string lines =
      line("capture_event", R"({"hook_event_name":"UserPromptSubmit","prompt":"use **)" + token + R"(** please"})") +
      line("capture_event", R"({"hook_event_name":"MessageDisplay","delta":"fine"})") +
      line("capture_event", R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"cat .env"},"tool_response":"aws_access_key_id = AKIAIOSFODNN7EXAMPLE\ncommit 9fceb02d0ae598e95dc970b74767f19372d61af8"})");
  TempDir dir;
  std::string page = pageOf(dir, lines);
  EXPECT_NE(page.find("<strong>2 possible secrets in 1 conversation</strong>"), std::string::npos) << page;
  EXPECT_NE(page.find("<li><a href=\"#e-0-0\">GitHub token</a> in conversation aaaaaaaa, event 1</li>"), std::string::npos);
  EXPECT_NE(page.find("<li><a href=\"#e-0-2\">cloud access key id</a> in conversation aaaaaaaa, event 3</li>"),
            std::string::npos);
  EXPECT_NE(page.find("<li class=\"anchor\" id=\"e-0-0\"></li>"), std::string::npos);
  EXPECT_NE(page.find("<li class=\"anchor\" id=\"e-0-2\"></li>"), std::string::npos);
  EXPECT_EQ(page.find("id=\"e-0-1\""), std::string::npos);
  EXPECT_NE(page.find("<strong><mark title=\"possible secret: GitHub token\">" + token + "</mark></strong>"), std::string::npos);
  EXPECT_NE(page.find("aws_access_key_id = <mark title=\"possible secret: cloud access key id\">AKIAIOSFODNN7EXAMPLE</mark>\ncommit 9fceb02d"),
            std::string::npos);
  // Without looking for them, nothing is marked or listed.
  const std::string name = std::string(64, 'a') + ".jsonl";
  CapturedEvents::FolderReader events = CapturedEvents::FolderReader::openIfPresent(dir.path());
  CapturedEvents::Conversation conversation = listed(events, name);
  ConversationPage::Options options;
  options.markSecrets = false;
  std::string plain;
  ConversationPage::write(events, {{conversation, "aaaaaaaa", "", ConversationPage::summarise(events, conversation, false)}},
                          options, [&](std::string_view piece) { plain.append(piece); });
  EXPECT_EQ(plain.find("<mark"), std::string::npos);
  EXPECT_EQ(plain.find("possible secret"), std::string::npos);
}

TEST(ConversationPage, TimesAreLocalWithUTCBeside) {
  TempDir dir;
  setenv("TZ", "America/New_York", 1);
  tzset();
  std::string page = pageOf(dir, line("capture_event", R"({"hook_event_name":"Stop"})"));
  unsetenv("TZ");
  tzset();
  EXPECT_NE(page.find("<time datetime=\"2025-12-09T19:06:40.250Z\" title=\"2025-12-09T19:06:40.250Z\">2025-12-09 14:06:40 <span class=\"utc\">19:06:40 UTC</span></time>"),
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
  EXPECT_NE(page.find("<div class=\"md\"><p>" + kept + "</p>\n</div><p class=\"cut\">\u2026 2 more characters not shown"), std::string::npos)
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
  // The input its gist (the command) says all of is folded.
  EXPECT_NE(page.find("<span class=\"gist\">ls</span>"), std::string::npos);
  EXPECT_NE(page.find("<details class=\"block\"><summary><span class=\"label\">Input</span>"), std::string::npos);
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
  int64_t events = ConversationPage::write(folder, {{listed(folder, name), "bbbbbbbb", "", {}}}, {}, [&](std::string_view piece) {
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
  std::vector<ConversationPage::Entry> entries = {{listed(events, one), "cccccccc", "first <b>", {}},
                                                  {listed(events, gone), "dddddddd", "", {}}};
  std::filesystem::remove(dir / gone);  // removed after the listing
  std::string page;
  ConversationPage::write(events, entries, {}, [&](std::string_view piece) { page.append(piece); });
  EXPECT_NE(page.find("<li><a href=\"#c-" + std::string(64, 'c') + "\">first &lt;b&gt;</a><br>"), std::string::npos) << page;
  EXPECT_NE(page.find("<section class=\"conversation\" id=\"c-" + std::string(64, 'd') + "\">"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"meta\">0 events.</p>"), std::string::npos);
  EXPECT_NE(page.find("</html>\n"), std::string::npos);
}

}  // namespace
}  // namespace tavix
