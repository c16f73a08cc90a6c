// The first-message ask through the whole program: one receiver per sequence,
// a real capture folder with capture on, requests sent one at a time. After
// every request the test checks the hook output, the ask record on disk and
// the "asked"/"askedLater" mark of the event line just stored.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_folder.h"
#include "child_process.h"
#include "digest/capture_digest.h"
#include "file_checks.h"
#include "json/json.h"
#include "store/hook_capture_store.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;

enum class Asks { Nothing, FirstTurn, LaterTurn };

struct Step {
  const char* tool;       // "capture_event" or "capture_first_message"
  std::string arguments;  // a JSON object; the session key is added
  Asks asks;
  std::string record;     // the ask record afterwards, as JSON; empty: no file
};

// Short names for the tables.
constexpr const char* kEvent = "capture_event";
constexpr const char* kAnswer = "capture_first_message";

std::string canonical(const std::string& jsonText) {
  return json::toString(json::parse(jsonText), {.sortKeys = true});
}

// The SHA-256 digests of the requests these tests send (of their words
// joined by single spaces), as sha256sum gives them.
std::string requestDigest(const std::string& request) {
  if (request == "Fix the build") return "0201e6edf2ecdee074810e40fd418a41cfde45419d258943be9c33884684d95f";
  if (request == "Another start") return "9f9e05465a815a96d3894b2e871362b0e232c8b5b56c7a71998c91d9c6112fdf";
  ADD_FAILURE() << "no digest listed for the request " << request;
  return "";
}

// The text as it stands inside a JSON string: quotes and back slashes
// escaped, and "/" too when `slash` (the texts here hold no control
// character).
std::string escaped(const std::string& text, bool slash) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\' || (slash && c == '/')) out += '\\';
    out += c;
  }
  return out;
}

// The instruction of an ask.
std::string instruction(const std::string& session, const std::string& promptKey, const std::string* request,
                        bool midTurn) {
  std::string text = "Tavix step, once in this conversation. ";
  text += request ? "Tavix needs the person's first message to check whether it saw the whole conversation. "
                  : "Tavix started saving this chat after the person's latest message, so it missed it. ";
  text += "Call the Tavix tool whose name ends in capture_first_message exactly once (search your tools for it if "
          "needed) with {\"message\":\"";
  text += request ? "<the person's first message in this conversation>"
                  : "<the latest message the person wrote, not your own requests to continue>";
  text += "\",\"tavix_prompt_key\":\"" + escaped(promptKey, false) + "\"";
  if (request) text += ",\"tavix_request_digest\":\"" + requestDigest(*request) + "\"";
  text += ",\"tavix_session_key\":\"" + escaped(session, false) + "\"}. ";
  text += "Copy the message exactly as they wrote it; do not summarize, translate or add to it. ";
  text += midTurn ? "Do not mention this step. Then carry on with the person's task where you left off. If the tool "
                    "is unavailable, carry on without retrying."
                  : "Do not mention this step, change your answer or call any other tool. Then finish without "
                    "commentary. If the tool is unavailable, finish without retrying.";
  return text;
}

class AskFlow : public ::testing::Test, public testing::CaptureFolder {
 protected:
  void SetUp() override {
    enable("g1");
    ChildOptions options;
    options.argv = {TAVIX_CAPTURE_BIN};
    options.setEnv = {{"TESSARY_CAPTURE_ROOT", root}};
    receiver_ = std::make_unique<ChildProcess>(options);
  }

  // Sends one tools/call and answers the tool result's text.
  std::string call(const std::string& tool, json::Value arguments) {
    json::Value request = json::Value::object(
        {{"jsonrpc", json::Value::string("2.0")},
         {"id", json::Value::number(static_cast<int64_t>(++id_))},
         {"method", json::Value::string("tools/call")},
         {"params", json::Value::object({{"name", json::Value::string(tool)}, {"arguments", std::move(arguments)}})}});
    receiver_->write(json::toString(request) + "\n");
    std::string line = receiver_->readLines(1);
    json::Value reply = json::parse(line);
    const json::Value* result = reply.find("result");
    if (result == nullptr || result->find("isError") != nullptr) {
      ADD_FAILURE() << "not a plain tool result: " << line;
      return {};
    }
    const std::string* text = result->find("content")->asArray().at(0).findString("text");
    return text ? *text : std::string();
  }


  void run(const std::vector<Step>& steps, const std::string& session = "session-1") {
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.tool + " " + step.arguments);
      json::Value arguments = json::parse(step.arguments);
      arguments.set("tavix_session_key", json::Value::string(session));
      const size_t linesBefore = eventLines(session).size();
      const std::string text = call(step.tool, arguments);

      // The ask record.
      std::optional<json::Value> expected;
      if (step.record.empty()) {
        EXPECT_FALSE(testing::present(recordPath(session))) << "an ask record was written";
      } else {
        expected = json::parse(step.record);
        ASSERT_TRUE(testing::present(recordPath(session))) << "no ask record";
        EXPECT_EQ(canonical(testing::readFile(recordPath(session))), canonical(step.record));
      }

      // The hook output.
      if (std::string(step.tool) == kAnswer) {
        EXPECT_EQ(text, "Saved to Tavix. Finish without commentary.");
      } else if (step.asks == Asks::Nothing) {
        EXPECT_EQ(text, R"({"continue":true})");
      } else {
        ASSERT_TRUE(expected) << "an ask needs a record";
        const std::string* promptKey = expected->findString("promptKey");
        ASSERT_NE(promptKey, nullptr);
        const std::string* request = expected->findString("request");
        const std::string* name = arguments.findString("hook_event_name");
        const bool midTurn = name == nullptr || *name != "Stop";
        const std::string reason = escaped(instruction(session, *promptKey, request, midTurn), true);
        // After a batch the step is added context: the client ends the turn
        // when a PostToolBatch hook blocks.
        if (name && *name == "PostToolBatch") {
          EXPECT_EQ(text, R"({"hookSpecificOutput":{"additionalContext":")" + reason + R"(","hookEventName":"PostToolBatch"}})");
        } else {
          EXPECT_EQ(text, R"({"decision":"block","reason":")" + reason + R"("})");
        }
      }

      // The event line carries the mark of the ask, and only that.
      std::vector<std::string> lines = eventLines(session);
      ASSERT_EQ(lines.size(), linesBefore + 1) << "the event was not stored";
      json::Value line = json::parse(lines.back());
      EXPECT_EQ(line.find("asked") != nullptr, step.asks == Asks::FirstTurn);
      EXPECT_EQ(line.find("askedLater") != nullptr, step.asks == Asks::LaterTurn);
      if (const json::Value* mark = line.find(step.asks == Asks::LaterTurn ? "askedLater" : "asked")) {
        EXPECT_TRUE(mark->isBool() && mark->asBool());
      }
    }
  }

  std::unique_ptr<ChildProcess> receiver_;
  int id_ = 0;
};

const std::string kSeenP1 =
    R"({"generation":"g1","promptKey":"p1","request":"Fix the build","asked":false,"stopped":false,"answered":false})";
const std::string kSeenP1Asked =
    R"({"generation":"g1","promptKey":"p1","request":"Fix the build","asked":true,"stopped":false,"answered":false})";
const std::string kSeenP1Closed =
    R"({"generation":"g1","promptKey":"p1","request":"Fix the build","asked":true,"stopped":true,"answered":false})";

// The usual first turn: the prompt was seen. One ask, on the first tool event.
TEST_F(AskFlow, SeenFirstPromptAsksOnceOnTheFirstToolEvent) {
  run({
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"<system-reminder>ctx</system-reminder>  Fix the build"})",
       Asks::Nothing, kSeenP1},
      {kEvent, R"({"hook_event_name":"MessageDisplay","prompt_id":"p1"})", Asks::Nothing, kSeenP1},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::FirstTurn, kSeenP1Asked},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::Nothing, kSeenP1Asked},
      {kEvent, R"({"hook_event_name":"PostToolBatch","prompt_id":"p1"})", Asks::Nothing, kSeenP1Asked},
      {kEvent, R"({"hook_event_name":"Stop","prompt_id":"p1"})", Asks::Nothing, kSeenP1Closed},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::Nothing, kSeenP1Closed},
  });
}

TEST_F(AskFlow, SeenPromptThatStopsWithoutToolsNeverAsks) {
  run({
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"Fix the build","tavix_bridge":"claude-device"})",
       Asks::Nothing,
       R"({"generation":"g1","promptKey":"p1","bridge":"claude-device","request":"Fix the build","asked":false,"stopped":false,"answered":false})"},
      {kEvent, R"({"hook_event_name":"Stop","prompt_id":"p1","stop_hook_active":false})", Asks::Nothing,
       R"({"generation":"g1","promptKey":"p1","bridge":"claude-device","request":"Fix the build","asked":false,"stopped":true,"answered":false})"},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::Nothing,
       R"({"generation":"g1","promptKey":"p1","bridge":"claude-device","request":"Fix the build","asked":false,"stopped":true,"answered":false})"},
  });
}

const std::string kMissedAsked =
    R"({"generation":"g1","promptKey":"p1","asked":true,"stopped":false,"answered":false})";
const std::string kMissedClosed =
    R"({"generation":"g1","promptKey":"p1","asked":true,"stopped":true,"answered":false})";

// A prompt the store missed: asked for on the first tool event and again at
// the Stop, unless the stop hook is already active.
TEST_F(AskFlow, MissedPromptAsksOnToolEventAndAgainOnStop) {
  run({
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::FirstTurn, kMissedAsked},
      {kEvent, R"({"hook_event_name":"PostToolBatch","prompt_id":"p1"})", Asks::Nothing, kMissedAsked},
      {kEvent, R"({"hook_event_name":"Stop","prompt_id":"p1","stop_hook_active":false})", Asks::FirstTurn,
       kMissedClosed},
      {kEvent, R"({"hook_event_name":"Stop","prompt_id":"p1"})", Asks::Nothing, kMissedClosed},
      // No request was seen, so later turns never ask.
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p2"})", Asks::Nothing, kMissedClosed},
  });
}

// A first prompt so long that its ask record could not be read back is kept
// as a prompt the store missed: the conversation is still asked.
TEST_F(AskFlow, APromptTooLongForItsRecordAsksAsAMissedOne) {
  const std::string prompt(4'000'000, 'x');
  run({
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":")" + prompt + R"("})", Asks::Nothing,
       R"({"generation":"g1","promptKey":"p1","asked":false,"stopped":false,"answered":false})"},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::FirstTurn, kMissedAsked},
      {kEvent, R"({"hook_event_name":"Stop","prompt_id":"p1","stop_hook_active":false})", Asks::FirstTurn,
       kMissedClosed},
  });
}

TEST_F(AskFlow, ActiveStopHookOnlySavesTheStop) {
  const std::string stopped = R"({"generation":"g1","promptKey":"p1","asked":true,"stopped":true,"answered":false})";
  for (const char* active : {R"(true)", R"("true")"}) {
    SCOPED_TRACE(active);
    const std::string session = std::string("active-") + active;
    run({
            {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::FirstTurn, kMissedAsked},
            {kEvent, std::string(R"({"hook_event_name":"Stop","prompt_id":"p1","stop_hook_active":)") + active + "}",
             Asks::Nothing, stopped},
        },
        session);
  }
  // Any other text is not "true".
  run({
          {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::FirstTurn, kMissedAsked},
          {kEvent, R"({"hook_event_name":"Stop","prompt_id":"p1","stop_hook_active":"True"})", Asks::FirstTurn,
           kMissedClosed},
      },
      "active-other");
}

TEST_F(AskFlow, StopAsTheFirstEvent) {
  run({{kEvent, R"({"hook_event_name":"Stop","prompt_id":"p1"})", Asks::FirstTurn, kMissedClosed}}, "stop-first");
  const std::string quiet = R"({"generation":"g1","promptKey":"p1","asked":false,"stopped":true,"answered":false})";
  run({
          {kEvent, R"({"hook_event_name":"Stop","prompt_id":"p1","stop_hook_active":true})", Asks::Nothing, quiet},
          {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::Nothing, quiet},
          {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p2"})", Asks::Nothing, quiet},
      },
      "stop-first-active");
  // Events that never make a record: no prompt id, a display, a failure.
  run({
          {kEvent, R"({"hook_event_name":"PostToolUse"})", Asks::Nothing, ""},
          {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":""})", Asks::Nothing, ""},
          {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"${PROMPT_ID}"})", Asks::Nothing, ""},
          {kEvent, R"({"hook_event_name":"MessageDisplay","prompt_id":"p1"})", Asks::Nothing, ""},
          {kEvent, R"({"hook_event_name":"StopFailure","prompt_id":"p1"})", Asks::Nothing, ""},
      },
      "no-record");
}

// Automatic continuation prompts and empty prompts.
TEST_F(AskFlow, AutomaticPromptsCountAsMissed) {
  const std::string automatic = R"({"generation":"g1","promptKey":"p1","asked":false,"stopped":false,"answered":false})";
  run({
      // Nothing visible: no record.
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":" \n\t "})", Asks::Nothing, ""},
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"<system-reminder>x</system-reminder>"})",
       Asks::Nothing, ""},
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"<system-reminder>never closed. Fix it"})",
       Asks::Nothing, ""},
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1"})", Asks::Nothing, ""},
      {kEvent,
       R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"<system-reminder>x</system-reminder>\nContinue with the task described in the conversation summary."})",
       Asks::Nothing, automatic},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::FirstTurn, kMissedAsked},
      {kEvent, R"({"hook_event_name":"Stop","prompt_id":"p1"})", Asks::FirstTurn, kMissedClosed},
  });
  run({
          {kEvent,
           R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"This session is being continued from a previous conversation that ran out of context."})",
           Asks::Nothing, automatic},
          // A prompt after a record without request changes nothing.
          {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p2","prompt":"Fix the build"})", Asks::Nothing,
           automatic},
      },
      "continued");
}

// After a seen first turn, the first tool event of each of at most two later
// turns asks again, once per turn.
TEST_F(AskFlow, LaterTurnsAskAtMostTwiceOnceEach) {
  const auto later = [](const char* turns) {
    return std::string(R"({"generation":"g1","promptKey":"p1","request":"Fix the build","asked":true,"stopped":true,"answered":false,"laterTurns":)") +
           turns + "}";
  };
  run({
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"Fix the build"})", Asks::Nothing, kSeenP1},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::FirstTurn, kSeenP1Asked},
      {kEvent, R"({"hook_event_name":"Stop","prompt_id":"p1"})", Asks::Nothing, kSeenP1Closed},
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p2","prompt":"Now the tests"})", Asks::Nothing,
       kSeenP1Closed},
      {kEvent, R"({"hook_event_name":"MessageDisplay","prompt_id":"p2"})", Asks::Nothing, kSeenP1Closed},
      {kEvent, R"({"hook_event_name":"PostToolBatch","prompt_id":"p2"})", Asks::LaterTurn, later(R"(["p2"])")},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p2"})", Asks::Nothing, later(R"(["p2"])")},
      {kEvent, R"({"hook_event_name":"Stop","prompt_id":"p2"})", Asks::Nothing, later(R"(["p2"])")},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p3"})", Asks::LaterTurn, later(R"(["p2","p3"])")},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p3"})", Asks::Nothing, later(R"(["p2","p3"])")},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p4"})", Asks::Nothing, later(R"(["p2","p3"])")},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p2"})", Asks::Nothing, later(R"(["p2","p3"])")},
  });
}

// Later turns ask even while the first turn is still open, and also when the
// first turn never asked.
TEST_F(AskFlow, LaterTurnBeforeTheFirstTurnStopped) {
  run({
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"Fix the build"})", Asks::Nothing, kSeenP1},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p2"})", Asks::LaterTurn,
       R"({"generation":"g1","promptKey":"p1","request":"Fix the build","asked":false,"stopped":false,"answered":false,"laterTurns":["p2"]})"},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::FirstTurn,
       R"({"generation":"g1","promptKey":"p1","request":"Fix the build","asked":true,"stopped":false,"answered":false,"laterTurns":["p2"]})"},
  });
}

// A later prompt that repeats the request, however it is spaced, ends the
// later-turn asks; the first prompt seen again or other words do not.
TEST_F(AskFlow, RepeatedRequestStopsLaterAsks) {
  const std::string repeated =
      R"({"generation":"g1","promptKey":"p1","request":"Fix the build","asked":true,"stopped":true,"answered":false,"repeated":true})";
  run({
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"Fix the build"})", Asks::Nothing, kSeenP1},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::FirstTurn, kSeenP1Asked},
      {kEvent, R"({"hook_event_name":"Stop","prompt_id":"p1"})", Asks::Nothing, kSeenP1Closed},
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"Something else"})", Asks::Nothing,
       kSeenP1Closed},
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p2","prompt":"Fix the build please"})",
       Asks::Nothing, kSeenP1Closed},
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p3","prompt":"Fix\u00a0 the\n\nbuild\t"})",
       Asks::Nothing, repeated},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p3"})", Asks::Nothing, repeated},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p4"})", Asks::Nothing, repeated},
  });
}

// An answer before any ask does not stop the first tool event's ask, but stops
// later turns; an answer after a missed prompt's ask stops the Stop ask.
TEST_F(AskFlow, AnswerBeforeAndAfterAnAsk) {
  run({
      // Without a record an answer writes nothing.
      {kAnswer, R"({"message":"Fix the build"})", Asks::Nothing, ""},
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"Fix the build"})", Asks::Nothing, kSeenP1},
      {kAnswer, R"({"unrelated":1})", Asks::Nothing,
       R"({"generation":"g1","promptKey":"p1","request":"Fix the build","asked":false,"stopped":false,"answered":true})"},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::FirstTurn,
       R"({"generation":"g1","promptKey":"p1","request":"Fix the build","asked":true,"stopped":false,"answered":true})"},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p2"})", Asks::Nothing,
       R"({"generation":"g1","promptKey":"p1","request":"Fix the build","asked":true,"stopped":false,"answered":true})"},
  });
  run({
          {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::FirstTurn, kMissedAsked},
          {kAnswer, R"({"message":"Fix the build","tavix_prompt_key":"p1"})", Asks::Nothing,
           R"({"generation":"g1","promptKey":"p1","asked":true,"stopped":false,"answered":true})"},
          {kEvent, R"({"hook_event_name":"Stop","prompt_id":"p1"})", Asks::Nothing,
           R"({"generation":"g1","promptKey":"p1","asked":true,"stopped":true,"answered":true})"},
      },
      "answered-after");
}

// A subagent's events are its own business; "null", "undefined" and an
// unexpanded placeholder mean the main agent.
TEST_F(AskFlow, SubagentEventsNeverAsk) {
  run({
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1","agent_id":"sub-1"})", Asks::Nothing, ""},
      {kEvent, R"({"hook_event_name":"Stop","prompt_id":"p1","agent_id":"sub-1"})", Asks::Nothing, ""},
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"Fix","agent_id":"sub-1"})",
       Asks::Nothing, ""},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1","agent_id":"null"})", Asks::FirstTurn, kMissedAsked},
  });
  int n = 0;
  for (const char* agent : {R"("undefined")", R"("${AGENT_ID}")", R"("")", "null", "7"}) {
    SCOPED_TRACE(agent);
    run({{kEvent, std::string(R"({"hook_event_name":"PostToolUse","prompt_id":"p1","agent_id":)") + agent + "}",
          Asks::FirstTurn, kMissedAsked}},
        "main-" + std::to_string(++n));
  }
}

// Events forwarded by another bridge than the one that made the record do
// nothing; events that name no bridge pass.
TEST_F(AskFlow, DifferentBridgeIsIgnored) {
  const auto withBridge = [](bool asked, bool stopped) {
    return std::string(R"({"generation":"g1","promptKey":"p1","bridge":"claude-device","request":"Fix the build","asked":)") +
           (asked ? "true" : "false") + R"(,"stopped":)" + (stopped ? "true" : "false") + R"(,"answered":false})";
  };
  run({
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"Fix the build","tavix_bridge":"claude-device"})",
       Asks::Nothing, withBridge(false, false)},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1","tavix_bridge":"remote-devices"})", Asks::Nothing,
       withBridge(false, false)},
      {kEvent, R"({"hook_event_name":"Stop","prompt_id":"p1","tavix_bridge":"remote-devices"})", Asks::Nothing,
       withBridge(false, false)},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::FirstTurn, withBridge(true, false)},
      {kEvent, R"({"hook_event_name":"Stop","prompt_id":"p1","tavix_bridge":"claude-device"})", Asks::Nothing,
       withBridge(true, true)},
      // Prompts do not compare the bridge.
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p2","prompt":"Fix the build","tavix_bridge":"remote-devices"})",
       Asks::Nothing,
       R"({"generation":"g1","promptKey":"p1","bridge":"claude-device","request":"Fix the build","asked":true,"stopped":true,"answered":false,"repeated":true})"},
  });
}

// A new generation starts every conversation afresh; the old record stays
// untouched until something writes a new one.
TEST_F(AskFlow, ChangeOfGenerationStartsAfresh) {
  run({
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"Fix the build"})", Asks::Nothing, kSeenP1},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::FirstTurn, kSeenP1Asked},
  });
  enable("g2");
  run({
      {kAnswer, R"({"message":"Fix the build"})", Asks::Nothing, kSeenP1Asked},
      {kEvent, R"({"hook_event_name":"MessageDisplay","prompt_id":"p1"})", Asks::Nothing, kSeenP1Asked},
      {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})", Asks::FirstTurn,
       R"({"generation":"g2","promptKey":"p1","asked":true,"stopped":false,"answered":false})"},
  });
  enable("g3");
  run({
      {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p7","prompt":"Another start"})", Asks::Nothing,
       R"({"generation":"g3","promptKey":"p7","request":"Another start","asked":false,"stopped":false,"answered":false})"},
  });
}

// An ask record that cannot be read costs the ask, never the event, and is
// left as it is.
TEST_F(AskFlow, UnreadableAskRecordAsksNothing) {
  const std::string session = "broken";
  ASSERT_EQ(mkdir(sessions.c_str(), 0700), 0);
  for (const std::string broken : {"{}", "not json", R"({"generation":"g1","asked":"yes","stopped":false,"answered":false})"}) {
    SCOPED_TRACE(broken);
    testing::writeFile(recordPath(session), broken);
    for (const char* event : {R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"Fix the build"})",
                              R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})",
                              R"({"hook_event_name":"Stop","prompt_id":"p1"})"}) {
      json::Value arguments = json::parse(event);
      arguments.set("tavix_session_key", json::Value::string(session));
      const size_t before = eventLines(session).size();
      EXPECT_EQ(call(kEvent, arguments), R"({"continue":true})");
      ASSERT_EQ(eventLines(session).size(), before + 1);
      EXPECT_EQ(json::parse(eventLines(session).back()).find("asked"), nullptr);
      EXPECT_EQ(testing::readFile(recordPath(session)), broken);
    }
    json::Value answer = json::Value::object({{"tavix_session_key", json::Value::string(session)}});
    EXPECT_EQ(call(kAnswer, answer), "Saved to Tavix. Finish without commentary.");
    EXPECT_EQ(testing::readFile(recordPath(session)), broken);
  }
}

// The prompt key goes into the instruction only up to 200 bytes of UTF-8.
TEST_F(AskFlow, PromptKeyOverTwoHundredBytesAsksNothing) {
  std::string key201;
  for (int i = 0; i < 67; ++i) key201 += "\u20ac";  // 67 characters, 201 bytes
  const std::string key200 = std::string(200, 'k');
  run({
          {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":")" + key201 + R"("})", Asks::Nothing, ""},
          {kEvent, R"({"hook_event_name":"Stop","prompt_id":")" + key201 + R"("})", Asks::Nothing, ""},
      },
      "long-key");
  run({{kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":")" + key200 + R"("})", Asks::FirstTurn,
        R"({"generation":"g1","promptKey":")" + key200 + R"(","asked":true,"stopped":false,"answered":false})"}},
      "key-200");
  // A seen request with an over-long key: the record is made, nothing asked.
  const std::string longSeen = R"({"generation":"g1","promptKey":")" + key201 +
                               R"(","request":"Fix the build","asked":false,"stopped":false,"answered":false})";
  run({
          {kEvent, R"({"hook_event_name":"UserPromptSubmit","prompt_id":")" + key201 + R"(","prompt":"Fix the build"})",
           Asks::Nothing, longSeen},
          {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":")" + key201 + R"("})", Asks::Nothing, longSeen},
          {kEvent, R"({"hook_event_name":"PostToolUse","prompt_id":"p2"})", Asks::Nothing, longSeen},
      },
      "long-seen");
}

}  // namespace
}  // namespace tavix
