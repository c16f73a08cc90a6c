// What tavix-capturectl shows of captured events: terminal-safe one-line
// excerpts, names and JSON, the summary of a stored line, and reading a
// growing file that may be replaced.

#include "ctl/captured_events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "json/json.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::TempDir;
using testing::writeFile;

// Each case gives the text, the most characters to keep and the line expected. Runs of spaces,
// tabs and newlines fold to one space and the ends are trimmed, as the second case shows.
TEST(CapturedEvents, OneLineIsSafeAndShortOnATerminal) {
  struct Case {
    std::string text;
    // Counted in characters, not bytes or columns: a letter with its combining mark counts as one.
    size_t characters;
    std::string shown;
  };
  // "abcdefghijk" at 10 keeps nine letters and adds the cut mark, so the mark counts toward the
  // limit, while exactly ten letters need no mark. "four five six" at 10 drops the space before
  // the mark. Three combining pairs at 3 keep two pairs.
  const Case cases[] = {
      {"Fix the build", 20, "Fix the build"},
      {"  two\n\nlines\tand  spaces  ", 40, "two lines and spaces"},
      // Escape sequences and other controls cannot reach the terminal.
      {"red \x1b[31mtext\x1b[0m\a", 40, "red [31mtext [0m"},
      {"C1 \xc2\x9b" "2J control", 40, "C1 2J control"},
      {"left \xe2\x80\xae" "desrever", 40, "left desrever"},
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghijk", 10, "abcdefghi\xe2\x80\xa6"},
      {"four five six", 10, "four five\xe2\x80\xa6"},
      // A letter with its combining mark is one character and is never split.
      {"e\xcc\x81" "e\xcc\x81" "e\xcc\x81" "e\xcc\x81", 3, "e\xcc\x81" "e\xcc\x81\xe2\x80\xa6"},
      {"bad \xff bytes", 40, "bad \xef\xbf\xbd bytes"},
  };
  // The input is streamed into the failure message so that a failing case names its text.
  for (const Case& c : cases) {
    EXPECT_EQ(CapturedEvents::oneLine(c.text, c.characters), c.shown) << c.text;
  }
}

TEST(CapturedEvents, NamesAndJSONAreSafeOnATerminal) {
  struct Case {
    std::string text;
    std::string name;  // as shownName shows it
    std::string json;  // as terminalSafeJSON writes it
  };
  // One sequence stands for each character left out, so the two invalid bytes in "bad \xff\x9b"
  // give two.
  const std::string replacement = "\xef\xbf\xbd";
  const Case cases[] = {
      {"0123abcd", "0123abcd", "0123abcd"},
      {"two  spaces", "two  spaces", "two  spaces"},
      {"\x1b[2J", replacement + "[2J", "\x1b[2J"},  // an ESC never stands raw in valid JSON
      {"\x1b]52;c;aGk=\x07", replacement + "]52;c;aGk=" + replacement, "\x1b]52;c;aGk=\x07"},
      {"tab\there\r", "tab" + replacement + "here" + replacement, "tab here "},
      {"line\nbreak", "line" + replacement + "break", "line\nbreak"},
      {"c1 \xc2\x9b" "2J \x7f", "c1 " + replacement + "2J " + replacement, "c1 \\u009b2J \\u007f"},
      {"bidi \xe2\x80\xae \xe2\x81\xa6", "bidi " + replacement + " " + replacement, "bidi \\u202e \\u2066"},
      {"\xe2\x80\xa8", replacement, "\xe2\x80\xa8"},
      {"bad \xff\x9b", "bad " + replacement + replacement, "bad " + replacement + replacement},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CapturedEvents::shownName(c.text), c.name) << c.text;
    EXPECT_EQ(CapturedEvents::terminalSafeJSON(c.text), c.json) << c.text;
  }
  // A stored line keeps its value.
  const std::string line = "{\"a\":\t\"x\xc2\x9by\u2066\",\r\"b\":[1]}";
  // Reparsing both forms and comparing them shows that only the way characters are written
  // changed, not the value.
  EXPECT_EQ(json::toString(json::parse(CapturedEvents::terminalSafeJSON(line))), json::toString(json::parse(line)));
}

// excerptText picks what an event was about: a prompt, a message, a request, a last assistant
// message, a shown delta, or the tool name with its main argument.
TEST(CapturedEvents, ExcerptSaysWhatTheEventWasAbout) {
  struct Case {
    const char* arguments;
    const char* excerpt;
  };
  // Cases show a tool's main argument: command over description, file_path over limit, pattern
  // over path, url over prompt, and otherwise the first string, while an array-only input gives
  // just the name. A tool_input string that is not JSON is shown as given, but tool_calls that are
  // not JSON give "". Several calls are counted, names in order of first use, with "?" for a call
  // without a name.
  const Case cases[] = {
      {R"({"hook_event_name":"UserPromptSubmit","prompt":"Why?"})", "Why?"},
      {R"({"tool_name":"Bash","tool_input":{"description":"Run","command":"make test"}})", "Bash: make test"},
      {R"({"tool_name":"Read","tool_input":{"file_path":"/src/a.cc","limit":20}})", "Read: /src/a.cc"},
      {R"({"tool_name":"Custom","tool_input":{"n":1,"what":"x"}})", "Custom: x"},
      {R"({"tool_name":"TodoWrite","tool_input":{"todos":[]}})", "TodoWrite"},
      {R"({"tavix_session_key":"k","message":"my first message"})", "my first message"},
      {R"({"request":"Is this right?","answer":"Yes."})", "Is this right?"},
      {R"({"hook_event_name":"Stop","last_assistant_message":"Done."})", "Done."},
      {R"({"hook_event_name":"Stop","prompt":""})", ""},
      // A tool's main argument: Grep and Glob search for a pattern, wherever they look.
      {R"({"tool_name":"Grep","tool_input":{"path":"/src","pattern":"TODO\\(","glob":"*.cc"}})", "Grep: TODO\\("},
      {R"({"tool_name":"Glob","tool_input":{"path":"/src","pattern":"**/*.h"}})", "Glob: **/*.h"},
      {R"({"tool_name":"WebFetch","tool_input":{"prompt":"Summarise","url":"https://example.com"}})",
       "WebFetch: https://example.com"},
      {R"({"tool_name":"Other","tool_input":{"path":"/src","pattern":"x"}})", "Other: x"},
      // The Claude client's hooks send the tool input as its JSON text.
      {R"({"tool_name":"Read","tool_input":"{\"file_path\":\"/src/a.cc\"}"})", "Read: /src/a.cc"},
      {R"({"tool_name":"Bash","tool_input":"{not json"})", "Bash: {not json"},
      {R"({"hook_event_name":"MessageDisplay","delta":"Here is the plan","final":"false"})", "Here is the plan"},
      // The prompt as the person saw it, without the reminder blocks in front.
      {R"({"hook_event_name":"UserPromptSubmit","prompt":"<system-reminder>\nbe brief\n</system-reminder>\nWhy?"})", "Why?"},
      {R"({"message":"<system-reminder>x</system-reminder> my message"})", "my message"},
      {R"({"hook_event_name":"UserPromptSubmit","prompt":"<system-reminder>only"})", ""},
      // The tool calls of one step, as the hooks send them (their JSON text) or as an array.
      {R"({"hook_event_name":"PostToolBatch","tool_calls":"[{\"tool_name\":\"Read\",\"tool_input\":{\"file_path\":\"/a\"}}]"})",
       "Read: /a"},
      {R"({"hook_event_name":"PostToolBatch","tool_calls":[{"tool_name":"Read"},{"tool_name":"Grep"},{"tool_name":"Read"}]})",
       "3 tool calls: Read \u00D72, Grep"},
      {R"({"hook_event_name":"PostToolBatch","tool_calls":[{"tool_name":"Read"},{"x":1}]})", "2 tool calls: Read, ?"},
      {R"({"hook_event_name":"PostToolBatch","tool_calls":"[]"})", "no tool calls"},
      {R"({"hook_event_name":"PostToolBatch","tool_calls":"[{not json"})", ""},
  };
  // Each argument text is parsed here, and failures show the raw JSON.
  for (const Case& c : cases) {
    EXPECT_EQ(CapturedEvents::excerptText(json::parse(c.arguments)), c.excerpt) << c.arguments;
  }
}

// fitColumns counts terminal columns: each wide character shown here takes two, a combining mark
// none, and the mark one. The three wide characters need 6 columns; at 5 two fit with the mark (4
// + 1), and at 4 only one does (2 + 1). "ab cdefg" at 4 drops the space before the mark, and 0
// columns give "" with no mark.
TEST(CapturedEvents, FitColumnsNeverSplitsACharacter) {
  struct Case {
    std::string text;
    size_t columns;
    std::string shown;
  };
  // Two columns wide, so at 4 one of them fits with the mark, since two would need 5.
  const std::string party = "\U0001F389";
  const Case cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde\u2026"},
      {"ab cdefg", 4, "ab\u2026"},
      {"\u65E5\u672C\u8A9E", 6, "\u65E5\u672C\u8A9E"},
      {"\u65E5\u672C\u8A9E", 5, "\u65E5\u672C\u2026"},
      {"\u65E5\u672C\u8A9E", 4, "\u65E5\u2026"},
      {party + party + party, 4, party + "\u2026"},
      {"e\u0301e\u0301e\u0301", 2, "e\u0301\u2026"},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CapturedEvents::fitColumns(c.text, c.columns), c.shown) << c.text;
}

TEST(CapturedEvents, SummariseReadsAStoredLine) {
  // From the stored line, at becomes at, tool becomes tool, the hook event name becomes hookEvent
  // and kind, the tool input gives the excerpt, and askedLater becomes asked.
  CapturedEvents::EventSummary event = CapturedEvents::summarise(
      R"({"at":757382400.5,"generation":"g","tool":"capture_event","arguments":{"hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{"file_path":"/a"}},"askedLater":true})",
      72);
  ASSERT_TRUE(event.readable);
  EXPECT_EQ(event.at, 757382400.5);
  EXPECT_EQ(event.tool, "capture_event");
  EXPECT_EQ(event.hookEvent, "PostToolUse");
  EXPECT_EQ(event.excerpt, "Read: /a");
  EXPECT_EQ(event.kind, "PostToolUse");
  EXPECT_TRUE(event.asked);
  // For the other tools the kind is a fixed name instead of a hook event.
  EXPECT_EQ(CapturedEvents::summarise(R"({"tool":"capture_first_message","arguments":{"message":"m"}})", 72).kind,
            "first message");
  EXPECT_EQ(CapturedEvents::summarise(R"({"tool":"submit_review","arguments":{"request":"r"}})", 72).kind, "review");

  // Every readable event has a row text: what it was, when it holds no text.
  struct Row {
    std::string line;
    std::string excerpt;
  };
  // With no text, each kind has a fixed phrase. A Notification shows its first other string field
  // as "title: Waiting", leaving out session_id; non-string fields are listed by key as "(count,
  // ok)"; tool_calls that are not an array give "(tool calls)"; an unknown tool gives "(no
  // arguments)".
  const Row rows[] = {
      {R"({"tool":"capture_event","arguments":{"hook_event_name":"Stop","stop_hook_active":"false"}})", "(end of turn)"},
      {R"({"tool":"capture_event","arguments":{"hook_event_name":"StopFailure"}})", "(turn failed)"},
      {R"({"tool":"capture_event","arguments":{"hook_event_name":"UserPromptSubmit","prompt":""}})", "(empty prompt)"},
      {R"({"tool":"capture_event","arguments":{"hook_event_name":"MessageDisplay","delta":"","final":"true"}})",
       "(no text shown)"},
      {R"({"tool":"capture_event","arguments":{"hook_event_name":"PostToolBatch","tool_calls":"{"}})", "(tool calls)"},
      {R"({"tool":"capture_first_message","arguments":{"tavix_session_key":"k"}})", "(no message)"},
      {R"({"tool":"submit_review","arguments":{"answer":"a"}})", "(no question)"},
      {R"({"tool":"capture_event","arguments":{"hook_event_name":"Notification","session_id":"s","title":"Waiting"}})",
       "title: Waiting"},
      {R"({"tool":"capture_event","arguments":{"hook_event_name":"SubagentStop","session_id":"s","count":3,"ok":true}})",
       "(count, ok)"},
      {R"({"tool":"other","arguments":{"tavix_session_key":"k"}})", "(no arguments)"},
      {R"({"tool":"other"})", "(no arguments)"},
  };
  for (const Row& row : rows) EXPECT_EQ(CapturedEvents::summarise(row.line, 72).excerpt, row.excerpt) << row.line;

  // A cut-off line and a line that is not an object are both unreadable.
  EXPECT_FALSE(CapturedEvents::summarise("{\"at\":1,", 72).readable);
  EXPECT_FALSE(CapturedEvents::summarise("[1]", 72).readable);
  // A line without askedLater is not asked.
  EXPECT_FALSE(CapturedEvents::summarise(R"({"tool":"t","arguments":{}})", 72).asked);
}

// A cursor follows the file under its name, as tail -F does: a file grown is
// read on, one replaced (removed and filed anew, or rewritten in place as a
// file that got the old one's identity would be) is read from its start,
// and a line being written that was cut back is forgotten.
TEST(CapturedEvents, EventCursorFollowsTheFileNotTheDescriptor) {
  TempDir dir;
  std::filesystem::create_directory(dir / "events");
  const std::string path = dir / "events/e.jsonl";
  // Opened after the events folder exists.
  CapturedEvents::FolderReader events = CapturedEvents::FolderReader::openIfPresent(dir / "events");
  CapturedEvents::EventCursor cursor;
  // Each read lists the folder again, so the cursor sees the file as it is now; it returns the
  // whole lines handed over, without their newline.
  auto readNew = [&] {
    std::vector<std::string> seen;
    std::vector<CapturedEvents::Conversation> listed = CapturedEvents::conversations(events);
    EXPECT_EQ(listed.size(), 1u);
    if (listed.empty()) return seen;
    cursor.readNew(events, listed[0], [&](std::string_view line) { seen.emplace_back(line); });
    return seen;
  };
  // The new bytes are written under another name and renamed over the path, so the name gets a
  // different file.
  auto replace = [&](const std::string& bytes) {
    writeFile(dir / "new", bytes);
    std::filesystem::rename(dir / "new", path);
  };
  using Lines = std::vector<std::string>;
  // what names the step in failures, change alters the file, shown lists the lines that read
  // should give, and insideLine is the cursor's state afterwards.
  struct Step {
    const char* what;
    std::function<void()> change;
    Lines shown;
    bool insideLine;
  };
  // Order matters: after "one\ntw" the part "tw" is held back and later read whole as "two". "xy"
  // is never shown once cut back. Both rewrites and both replacements are read from the start,
  // even when the new file is as long as the old one. Growing afterwards gives only "last".
  const Step steps[] = {
      {"a part line", [&] { writeFile(path, "one\ntw"); }, {"one"}, true},
      {"grown", [&] { writeFile(path, "one\ntwo\nthree\n"); }, {"two", "three"}, false},
      {"unchanged", [] {}, {}, false},
      {"a line begun", [&] { writeFile(path, "one\ntwo\nthree\nxy"); }, {}, true},
      {"the part line cut back", [&] { writeFile(path, "one\ntwo\nthree\n"); }, {}, false},
      {"a line written whole", [&] { writeFile(path, "one\ntwo\nthree\nfour\n"); }, {"four"}, false},
      {"rewritten in place, longer", [&] { writeFile(path, "ONE\nTWO\nTHREE\nFOUR\nFIVE\n"); },
       {"ONE", "TWO", "THREE", "FOUR", "FIVE"}, false},
      {"rewritten in place, shorter", [&] { writeFile(path, "1\n"); }, {"1"}, false},
      {"replaced, longer", [&] { replace("a\nb\nc\nd\ne\nf\n"); }, {"a", "b", "c", "d", "e", "f"}, false},
      {"replaced, as long", [&] { replace("u\nv\nw\nx\ny\nz\n"); }, {"u", "v", "w", "x", "y", "z"}, false},
      {"grown again", [&] { writeFile(path, "u\nv\nw\nx\ny\nz\nlast\n"); }, {"last"}, false},
  };
  // Steps share one cursor, so each one starts where the previous one left it.
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(readNew(), step.shown) << step.what;
    EXPECT_EQ(cursor.insideLine(), step.insideLine) << step.what;
  }

  // A file removed after it was listed reads as nothing.
  CapturedEvents::Conversation listed = CapturedEvents::conversations(events).at(0);
  std::filesystem::remove(path);
  // A fresh cursor has no position to fall back on; reading gives a count of 0, and the callback,
  // which fails the test, must never run.
  CapturedEvents::EventCursor fresh;
  EXPECT_EQ(fresh.readNew(events, listed, [](std::string_view line) { ADD_FAILURE() << line; }), 0u);
}

}  // namespace
}  // namespace tavix
