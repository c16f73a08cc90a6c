// The ask decision as a table: the conversation's ask record and one call in,
// what to ask and the record's replacement out. No folder is involved.

#include "store/first_message_ask.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "store/hook_capture_store.h"

namespace tavix {
namespace {

// Every stored record that record() builds hard-codes "g1" as its generation, so kGeneration must
// stay equal to it. If the two differ, each stored record counts as another generation and is
// treated as no record.
const std::string kSession = "s1";
const std::string kGeneration = "g1";

// A record of the current generation with the given members after
// "generation" (`flags` are "asked", "stopped" and "answered" as 0/1).
std::string record(const std::string& members, const char* flags = "000", const std::string& after = "") {
  // The flag string is read by position: 0 is "asked", 1 is "stopped", 2 is "answered". Any
  // character but '1' gives false, so "100" means asked only.
  auto flag = [&](int i) { return flags[i] == '1' ? "true" : "false"; };
  // Members are written in the order the expected JSON must have, because the table compares
  // records as exact strings. For example, record(kRequest, "100") gives
  // {"generation":"g1","promptKey":"p1","request":"Fix
  // it","asked":true,"stopped":false,"answered":false}, and `after` lands just before the closing
  // brace.
  return R"({"generation":"g1")" + members + R"(,"asked":)" + flag(0) + R"(,"stopped":)" + flag(1) +
         R"(,"answered":)" + flag(2) + after + "}";
}

// The caller owns the document because the prepared prompt and any new record view text inside the
// parsed arguments. A document local to this helper would leave the returned decision pointing at
// freed memory.
AskDecision decide(const std::string& current, CaptureTool tool, const std::string& arguments,
                   json::Document& document) {
  const json::Value value = json::parse(arguments);
  document = json::Document::from(value);
  // The one-argument overload finds "hook_event_name" itself. The store instead passes the name it
  // has already looked up, and both are expected to prepare the same prompt.
  const PreparedPrompt prompt = PreparedPrompt::of(tool, document.root());
  std::optional<Asking> stored;
  // An empty string stands for a conversation with no ask record. Anything else is parsed as a
  // stored record, including one of another generation.
  if (!current.empty()) stored = Asking::fromJSON(current);
  return decideAsk(std::move(stored), AskEvent{tool, kSession, document.root(), kGeneration, prompt});
}

TEST(FirstMessageAsk, DecisionTable) {
  // none means no ask is expected. first and later both expect an ask, told apart by the ask's
  // `later` flag.
  enum Ask { none, first, later };
  // kRequest is a record that kept the first prompt's request. kMissed keeps only the prompt key,
  // as for a prompt that was automatic or too long to store.
  const std::string kRequest = R"(,"promptKey":"p1","request":"Fix it")";
  const std::string kMissed = R"(,"promptKey":"p1")";
  // Each row is one call against one stored record. The prompt rows show trimming ("  Fix it\n" is
  // stored as "Fix it") and spacing that does not matter ("Fix\n  it" repeats "Fix it" and sets
  // "repeated"). A prompt made only of reminders gives no record at all.
  const struct Case {
    const char* name;
    std::string current;  // the stored record ("" for none)
    CaptureTool tool;
    std::string arguments;
    Ask ask;
    std::string replacement;  // "" when the record is not replaced
  } cases[] = {
      {"a first prompt makes the record", "", CaptureTool::event,
       R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"  Fix it\n"})", none, record(kRequest)},
      {"an automatic first prompt keeps no request", "", CaptureTool::event,
       R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"Continue with the task described in the conversation"})",
       none, record(kMissed)},
      {"a prompt of only reminders makes nothing", "", CaptureTool::event,
       R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"<system-reminder>x</system-reminder>"})",
       none, ""},
      {"the first prompt again changes nothing", record(kRequest), CaptureTool::event,
       R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"Fix it"})", none, ""},
      {"a later prompt repeating the request", record(kRequest), CaptureTool::event,
       R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p2","prompt":"Fix\n  it"})", none,
       record(kRequest, "000", R"(,"repeated":true)")},
      {"a later prompt with another request", record(kRequest), CaptureTool::event,
       R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p2","prompt":"Fix it again"})", none, ""},
      {"the first tool event asks", record(kRequest), CaptureTool::event,
       R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", first, record(kRequest, "100")},
      {"a tool batch asks too", record(kRequest), CaptureTool::event,
       R"({"hook_event_name":"PostToolBatch","prompt_id":"p1"})", first, record(kRequest, "100")},
      {"asked once in the first turn", record(kRequest, "100"), CaptureTool::event,
       R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", none, ""},
      {"a later turn asks again", record(kRequest, "100"), CaptureTool::event,
       R"({"hook_event_name":"PostToolUse","prompt_id":"p2"})", later,
       record(kRequest, "100", R"(,"laterTurns":["p2"])")},
      {"a later turn asks once", record(kRequest, "100", R"(,"laterTurns":["p2"])"), CaptureTool::event,
       R"({"hook_event_name":"PostToolUse","prompt_id":"p2"})", none, ""},
      {"at most two later turns", record(kRequest, "100", R"(,"laterTurns":["p2","p3"])"), CaptureTool::event,
       R"({"hook_event_name":"PostToolUse","prompt_id":"p4"})", none, ""},
      {"no later turn once answered", record(kRequest, "101"), CaptureTool::event,
       R"({"hook_event_name":"PostToolUse","prompt_id":"p2"})", none, ""},
      {"no later turn once repeated", record(kRequest, "100", R"(,"repeated":true)"), CaptureTool::event,
       R"({"hook_event_name":"PostToolUse","prompt_id":"p2"})", none, ""},
      {"no later turn for a missed prompt", record(kMissed, "100"), CaptureTool::event,
       R"({"hook_event_name":"PostToolUse","prompt_id":"p2"})", none, ""},
      {"a missed prompt is asked for at the first tool event", "", CaptureTool::event,
       R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", first, record(kMissed, "100")},
      {"a record of another generation counts as none", R"({"generation":"g0","asked":true,"stopped":true,"answered":true})",
       CaptureTool::event, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", first, record(kMissed, "100")},
      {"a missed prompt is asked for again at its stop", record(kMissed, "100"), CaptureTool::event,
       R"({"hook_event_name":"Stop","prompt_id":"p1"})", first, record(kMissed, "110")},
      {"not while the stop hook is active", record(kMissed, "100"), CaptureTool::event,
       R"({"hook_event_name":"Stop","prompt_id":"p1","stop_hook_active":true})", none, record(kMissed, "110")},
      {"nor when the text says so", record(kMissed, "100"), CaptureTool::event,
       R"({"hook_event_name":"Stop","prompt_id":"p1","stop_hook_active":"true"})", none, record(kMissed, "110")},
      {"a seen request is not asked for at its stop", record(kRequest, "100"), CaptureTool::event,
       R"({"hook_event_name":"Stop","prompt_id":"p1"})", none, record(kRequest, "110")},
      {"nothing after the stop", record(kMissed, "010"), CaptureTool::event,
       R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", none, ""},
      {"a stop failure marks the turn stopped", record(kRequest), CaptureTool::event,
       R"({"hook_event_name":"StopFailure","prompt_id":"p1"})", none, record(kRequest, "010")},
      {"a message display changes nothing", record(kRequest), CaptureTool::event,
       R"({"hook_event_name":"MessageDisplay","prompt_id":"p1"})", none, ""},
      {"a subagent's event never asks", record(kRequest), CaptureTool::event,
       R"({"hook_event_name":"PostToolUse","prompt_id":"p1","agent_id":"sub-1"})", none, ""},
      {"another bridge never asks", record(kRequest + R"(,"bridge":"b1")"), CaptureTool::event,
       R"({"hook_event_name":"PostToolUse","prompt_id":"p1","tavix_bridge":"b2"})", none, ""},
      {"no prompt id, no ask", record(kRequest), CaptureTool::event, R"({"hook_event_name":"PostToolUse"})", none,
       ""},
      {"an unknown event name", record(kRequest), CaptureTool::event,
       R"({"hook_event_name":"SubagentStop","prompt_id":"p1"})", none, ""},
      {"the answer marks the record answered", record(kRequest, "100"), CaptureTool::firstMessage,
       R"({"message":"Fix it"})", none, record(kRequest, "101")},
      {"an answer without a record changes nothing", "", CaptureTool::firstMessage, R"({"message":"Fix it"})", none,
       ""},
      {"a review changes nothing", record(kRequest), CaptureTool::review, R"({"prompt_id":"p1"})", none, ""},
  };
  // A fresh document for each row keeps every decision's views valid while that row is checked.
  for (const Case& c : cases) {
    json::Document document;
    const AskDecision decision = decide(c.current, c.tool, c.arguments, document);
    EXPECT_EQ(decision.ask.has_value(), c.ask != none) << c.name;
    if (decision.ask) {
      // For example, the "a later turn asks again" row expects later == true, and the first tool
      // event after a prompt expects false.
      EXPECT_EQ(decision.ask->later, c.ask == later) << c.name;
      // The text is the instruction for the record's prompt; at a stop, the
      // turn is over.
      const Asking stored = Asking::fromJSON(c.replacement);
      // The search includes the quotes, so only a "Stop" event name counts as the end of the turn.
      // "StopFailure" does not match, because a quote follows "Stop" only in the plain name.
      const bool midTurn = c.arguments.find(R"("Stop")") == std::string::npos;
      // The expected text is rebuilt from the replacement record's prompt key and request. Each
      // row that asks has a non-empty replacement, so fromJSON always gets a real record here.
      // value_or("") turns an instruction that cannot be built into an empty text.
      EXPECT_EQ(decision.ask->text,
                HookCaptureStore::firstMessageInstruction(kSession, *stored.promptKey, stored.request, midTurn)
                    .value_or(""))
          << c.name;
    }
    // The replacement is compared by its JSON form, so member order and escaping count too. An
    // absent replacement compares as "".
    EXPECT_EQ(decision.record ? decision.record->toJSON() : "", c.replacement) << c.name;
  }
}

// A first prompt's request is kept only when its record, as written (the
// request escaped), stays within what a record read accepts; else the record
// is made without it, so that the conversation is still asked.
TEST(FirstMessageAsk, ARequestIsKeptOnlyWhereItsRecordReadsBack) {
  // This is the largest record, in bytes, that a record read accepts. A kept request must leave
  // the whole written record within it.
  const size_t limit = static_cast<size_t>(HookCaptureStore::kRecordReadLimit);
  // This is the fixed part of the record: its size with an empty request. Each character of the
  // request adds its written width to it.
  const size_t fixed = record(R"(,"promptKey":"p1","request":"")").size();
  const struct {
    char c;
    // A plain 'x' is written as one byte. A '"' is escaped as \" and so takes two.
    size_t written;  // the bytes one character takes in the record
  } texts[] = {{'x', 1}, {'"', 2}};
  for (const auto& text : texts) {
    // This is the largest count that still fits. For example, if limit - fixed were 100, the test
    // would use 100 and 101 x's, or 50 and 51 quotes, whose escaped forms take 100 and 102 bytes.
    const size_t most = (limit - fixed) / text.written;
    // Both sides of the boundary are tried: most must keep the request and most + 1 must drop it.
    for (const size_t count : {most, most + 1}) {
      const std::string prompt(count, text.c);
      // The arguments are built with the JSON writer so that the quotes in the prompt arrive
      // escaped, as a client would send them.
      const std::string arguments = json::toString(json::Value::object(
          {{"hook_event_name", json::Value::string("UserPromptSubmit")},
           {"prompt_id", json::Value::string("p1")},
           {"prompt", json::Value::string(prompt)}}));
      json::Document document;
      const AskDecision decision = decide("", CaptureTool::event, arguments, document);
      // A record is made whether or not the request fits, so that the conversation is still asked.
      ASSERT_TRUE(decision.record);
      const bool fits = fixed + count * text.written <= limit;
      EXPECT_EQ(decision.record->request.has_value(), fits) << text.c << " x " << count;
      const std::string written = decision.record->toJSON();
      // No written record may exceed the read limit, whatever the prompt's length.
      EXPECT_LE(written.size(), limit);
      // The size reported without writing must equal the length of the text actually written.
      EXPECT_EQ(written.size(), decision.record->jsonSize());
      if (!fits) {
        // An oversized request leaves exactly the missed-prompt record, the same as kMissed with
        // no flags.
        EXPECT_EQ(written, record(R"(,"promptKey":"p1")"));
      }
    }
  }
}

// A prompt's new record holds its request as a view of the prompt in the
// arguments, which stay until the record is written: a long prompt is not
// copied on its way to the file.
TEST(FirstMessageAsk, APromptsRecordViewsThePrompt) {
  // The document outlives the decision, as the record's request is valid only while the arguments
  // are.
  json::Document document;
  const AskDecision decision = decide("", CaptureTool::event,
                                      R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":" Fix it\n"})",
                                      document);
  ASSERT_TRUE(decision.record && decision.record->request);
  const std::string_view request = *decision.record->request;
  // The leading space and the trailing newline are trimmed from the request.
  EXPECT_EQ(request, "Fix it");
  // The request starts one byte into the prompt held by the document, just past its single leading
  // space. This shows it is a view into the arguments, not a copy.
  EXPECT_EQ(request.data(), document.root().findString("prompt")->data() + 1);
}

// An argument is a placeholder when its first character is "$", its second
// "{" and its last "}", compared as characters: a combining mark makes another
// character.
TEST(FirstMessageAsk, PlaceholderAgentIdsMeanTheMainAgent) {
  const struct {
    std::string agent;
    // main means the event counts as the main agent's. With no stored record, such a PostToolUse
    // both asks and makes a record, as in the table's missed-prompt row. Any other agent id gives
    // neither.
    bool main;
  } cases[] = {
      {"${AGENT_ID}", true},
      {"${}", true},
      {"null", true},
      {"undefined", true},
      {"", true},
      {"${AGENT_ID}\u0301", false},
      {"${\u0301AGENT_ID}", false},
      {"$\u0301{AGENT_ID}", false},
      {"${AGENT_ID", false},
      {"AGENT_ID}", false},
      {"Null", false},
      {"sub-1", false},
  };
  for (const auto& c : cases) {
    json::Value arguments = json::parse(R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})");
    // agent_id is set through the JSON value so the writer encodes the combining mark, U+0301, as
    // it would any other character.
    arguments.set("agent_id", json::Value::string(c.agent));
    json::Document document;
    const AskDecision decision = decide("", CaptureTool::event, json::toString(arguments), document);
    EXPECT_EQ(decision.ask.has_value(), c.main) << c.agent;
    EXPECT_EQ(decision.record.has_value(), c.main) << c.agent;
  }
}

}  // namespace
}  // namespace tavix
