// What the three tool calls file in the capture folder, through the real
// binary: which calls are saved, under which session key, and with what. (The
// exact reply bytes of every result and error row are checked in
// tool_call_program_test.cc.)

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "capture_folder.h"
#include "child_process.h"
#include "digest/capture_digest.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::ChildOptions;
using testing::readFile;
using testing::runProgram;

// Builds one tools/call request as a single line ending in LF, so several calls can be
// concatenated into one input; arguments must already be JSON object text, and name is spliced in
// unescaped.
std::string call(const std::string& name, const std::string& arguments, int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + arguments + "}}\n";
}

// Expected text result, with its members in the exact order that is compared byte for byte;
// escapedText must already be JSON-escaped, and the isError member appears only when isError is
// true.
std::string textResult(const std::string& escapedText, bool isError = false, int id = 1) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + escapedText +
         R"(","type":"text"}])" + (isError ? R"(,"isError":true)" : "") + "}}";
}

// Expected JSON-RPC error reply; the message is inserted as is, so it must need no escaping.
std::string error(int code, const std::string& message, int id = 1) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" +
         std::to_string(id) + R"(,"jsonrpc":"2.0"})";
}

// Splits the output at each LF, dropping the LF; a trailing fragment without one is not returned.
// For "a\nb" it returns {"a"}, and start stops at 2 while the size is 3, so the check below fails.
std::vector<std::string> replyLines(const std::string& out) {
  std::vector<std::string> result;
  size_t start = 0;
  for (size_t lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1) {
    result.push_back(out.substr(start, lf - start));
  }
  EXPECT_EQ(start, out.size()) << "output ends without a line feed";
  return result;
}

// Each test gets its own capture folder from CaptureFolder, whose root, enable, eventLines and
// eventFile the tests use to switch capture and to read what was filed.
class ToolCalls : public ::testing::Test, public testing::CaptureFolder {
 protected:
  // Every test here uses generation gen-1, which the first test expects to find in the filed
  // record.
  void enableCapture(bool enabled) { enable("gen-1", enabled, "10.5"); }

  // Runs one receiver with these requests; answers its reply lines.
  std::vector<std::string> run(const std::string& input, const std::string& captureRoot = "") {
    ChildOptions options;
    options.argv = {TAVIX_CAPTURE_BIN};
    // An empty captureRoot means the fixture's own folder; any other path points the child
    // elsewhere.
    options.setEnv["TESSARY_CAPTURE_ROOT"] = captureRoot.empty() ? root : captureRoot;
    auto result = runProgram(options, input);
    // Every run must exit 0 and write nothing to standard error, refused calls included; replies
    // go to standard output only.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    return replyLines(result.out);
  }
};

TEST_F(ToolCalls, CaptureEventAnswersContinueWhetherOrNotCaptureIsOn) {
  const std::string request = call("capture_event", R"({"tavix_session_key":"s1","hook_event_name":"UserPromptSubmit","prompt":"a/b"})");
  const std::string expected = textResult(R"({\"continue\":true})");
  // Two separate processes run on the same folder, first with capture off and then on; the reply
  // is identical both times.
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    enableCapture(enabled);
    EXPECT_EQ(run(request), std::vector<std::string>{expected});
  }
  // Only the call made while capture was on was filed, with its arguments
  // exactly as sent and "/" not escaped.
  std::vector<std::string> saved = eventLines("s1");
  // Exactly one line, because the run with capture off filed nothing.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved[0].find(R"("arguments":{"tavix_session_key":"s1","hook_event_name":"UserPromptSubmit","prompt":"a/b"})"),
            std::string::npos)
      << saved[0];
  EXPECT_NE(saved[0].find(R"("generation":"gen-1")"), std::string::npos);
  EXPECT_NE(saved[0].find(R"("tool":"capture_event")"), std::string::npos);
  // stat here follows links; the event file must be readable and writable by its owner alone.
  struct stat st {};
  ASSERT_EQ(stat(eventFile("s1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ToolCalls, CaptureEventSessionKeyRules) {
  enableCapture(true);
  // 512 bytes is the longest key accepted, and the case with one more 'k' is refused. The 600-byte
  // key of 200 characters is refused too, so the limit counts bytes, not characters.
  const std::string key512(512, 'k');
  std::string key600;
  for (int i = 0; i < 200; ++i) key600 += "\xE2\x82\xAC";  // 200 characters, 600 bytes
  struct Case {
    std::string arguments;
    std::string expected;
  };
  const std::string cont = textResult(R"({\"continue\":true})");
  // Prefix of the refusal. It is followed by the received argument names, sorted and
  // comma-separated, or by "nothing." for an empty object. A refused key or event name still
  // counts as received, so it is listed.
  const std::string missing = "Tavix could not save this capture event: it needs tavix_session_key and hook_event_name, and received ";
  const Case cases[] = {
      {R"({"tavix_session_key":")" + key512 + R"(","hook_event_name":"Stop"})", cont},
      {R"({"tavix_session_key":")" + key512 + R"(k","hook_event_name":"Stop"})",
       textResult(missing + "hook_event_name, tavix_session_key.", true)},
      {R"({"tavix_session_key":")" + key600 + R"(","hook_event_name":"Stop"})",
       textResult(missing + "hook_event_name, tavix_session_key.", true)},
      {R"({"tavix_session_key":"${SESSION}","hook_event_name":"Stop","prompt":"x"})",
       textResult(missing + "hook_event_name, prompt, tavix_session_key.", true)},
      {R"({"tavix_session_key":"","hook_event_name":"Stop"})", textResult(missing + "hook_event_name, tavix_session_key.", true)},
      {R"({"tavix_session_key":7,"hook_event_name":"Stop"})", textResult(missing + "hook_event_name, tavix_session_key.", true)},
      {R"({"tavix_session_key":"s","hook_event_name":"stop"})", textResult(missing + "hook_event_name, tavix_session_key.", true)},
      {R"({"tavix_session_key":"s","hook_event_name":["Stop"]})", textResult(missing + "hook_event_name, tavix_session_key.", true)},
      {R"({"prompt":"p","hook_event_name":"UserPromptSubmit","agent_id":"a"})",
       textResult(missing + "agent_id, hook_event_name, prompt.", true)},
      {"{}", textResult(missing + "nothing.", true)},
      {R"({"tavix_session_key":"approval-check","hook_event_name":"PostToolUse"})", cont},
  };
  // Each case runs as a separate process; the trace shows at most 120 bytes of its arguments.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.substr(0, 120));
    EXPECT_EQ(run(call("capture_event", c.arguments)), std::vector<std::string>{c.expected});
  }
  // Nine of the cases above are refused, which accounts for the nine lines expected under the
  // empty key; the approval-check case answers continue yet adds no line.
  EXPECT_EQ(eventLines(key512).size(), 1u);
  // Incomplete calls are filed under the empty session key, all of them.
  EXPECT_EQ(eventLines("").size(), 9u);
  // The reserved key is never filed.
  EXPECT_TRUE(eventLines("approval-check").empty());
}

TEST_F(ToolCalls, FirstMessageIsAcknowledgedWhateverTheStoreSays) {
  const std::string ack = textResult("Saved to Tavix. Finish without commentary.");
  enableCapture(false);
  // With capture off the acknowledgement still comes, even for an empty message, and nothing is
  // filed.
  EXPECT_EQ(run(call("capture_first_message", R"({"tavix_session_key":"s2","message":""})")), std::vector<std::string>{ack});
  EXPECT_TRUE(eventLines("s2").empty());
  enableCapture(true);
  // A call without a message field is still acknowledged, and it is filed once.
  EXPECT_EQ(run(call("capture_first_message", R"({"tavix_session_key":"s2"})")), std::vector<std::string>{ack});
  EXPECT_EQ(eventLines("s2").size(), 1u);
  // A missing or placeholder key gets a JSON-RPC -32602 error, not a tool result.
  for (const char* arguments : {R"({"message":"hi"})", R"({"tavix_session_key":"${K}","message":"hi"})"}) {
    EXPECT_EQ(run(call("capture_first_message", arguments)), std::vector<std::string>{error(-32602, "Invalid first message")});
  }
  // Unlike refused capture_event calls, these refusals leave nothing under the empty key.
  EXPECT_TRUE(eventLines("").empty());
}

TEST_F(ToolCalls, ReviewIsValidatedThenFiledUnderItsDigest) {
  const std::string review = R"({"request":"Why / how?","answer":"Because.","context":[{"role":"user","text":"earlier"}]})";
  // The text the digest is taken of: compact, keys sorted, "/" escaped.
  const std::string digestText = R"({"answer":"Because.","context":[{"role":"user","text":"earlier"}],"request":"Why \/ how?"})";
  // The expected key is computed here from the canonical text, so the test fails if the program
  // canonicalises the arguments any other way before taking the digest.
  const std::string key = "chat:" + CaptureDigest::string(digestText);

  enableCapture(false);
  // With capture off, submit_review answers with an isError tool result and files nothing.
  EXPECT_EQ(run(call("submit_review", review)),
            std::vector<std::string>{textResult("Enable Claude capture in Tavix before submitting a review.", true)});
  EXPECT_TRUE(eventLines(key).empty());

  enableCapture(true);
  const std::string ack = textResult(
      "Sent to Tavix for a private review. The findings appear only in the Tavix app, never here. Finish without "
      "inspecting, repairing or retrying.");
  // Two identical calls with the same id run in one process. Both are acknowledged and both are
  // filed under the same digest key, giving two lines.
  EXPECT_EQ(run(call("submit_review", review, 1) + call("submit_review", review, 1)), (std::vector<std::string>{ack, ack}));
  EXPECT_EQ(eventLines(key).size(), 2u);
  // Filing a submit_review call also records ChatReview as lastEvent in connection.json at the
  // capture root.
  EXPECT_NE(readFile(root + "/connection.json").find(R"("lastEvent":"ChatReview")"), std::string::npos);

  // 60,001 characters, one past the limit.
  const std::string tooLong = R"({"request":"q","answer":")" + std::string(60001, 'a') + R"("})";
  EXPECT_EQ(run(call("submit_review", tooLong)),
            std::vector<std::string>{
                error(-32602, "Supply the original question and completed answer, each between 1 and 60,000 characters.")});
  // tavix_session_key is not an accepted argument of submit_review; an unexpected key gets the
  // question-and-answer message.
  EXPECT_EQ(run(call("submit_review", R"({"request":"q","answer":"a","tavix_session_key":"s"})")),
            std::vector<std::string>{
                error(-32602, "Supply the original question and completed answer, each between 1 and 60,000 characters.")});
  // A null context is refused with the count message, although it holds no entries.
  EXPECT_EQ(run(call("submit_review", R"({"request":"q","answer":"a","context":null})")),
            std::vector<std::string>{error(-32602, "Supply at most 20 supporting context entries.")});
  // None of the refused calls was filed, so the count is still two.
  EXPECT_EQ(eventLines(key).size(), 2u);
}

// A review's context entries past the limit are not built, yet the answer is
// what validation in order gives: the question-and-answer message first when
// those are wrong, then the count message, for a list of any length. Only a
// review's list is cut short: an event's argument of the same name is filed
// whole.
TEST_F(ToolCalls, LongContextListsAreRefusedInOrderAndEventsKeepThemWhole) {
  enableCapture(true);
  // Builds a JSON array of count identical entries, with a comma before each but the first;
  // entries(2) gives [{...},{...}] and entries(0) gives [].
  const auto entries = [](size_t count) {
    std::string list = "[";
    for (size_t i = 0; i < count; ++i) list += (i ? "," : "") + std::string(R"({"role":"user","text":"x"})");
    return list + "]";
  };
  const std::string count = error(-32602, "Supply at most 20 supporting context entries.");
  const std::string questionAndAnswer =
      error(-32602, "Supply the original question and completed answer, each between 1 and 60,000 characters.");
  struct Case {
    const char* name;
    std::string arguments;
    std::string expected;
  };
  // 21 is one past the limit of 20. The 200,000-entry cases show that the answer does not change
  // with length: a missing answer or a later extra key still wins over the count, so the arguments
  // after an overlong list are still read. A second context key holding [] leaves a valid call,
  // which is acknowledged.
  const Case cases[] = {
      {"21 entries", R"({"request":"q","answer":"a","context":)" + entries(21) + "}", count},
      {"200,000 entries", R"({"request":"q","answer":"a","context":)" + entries(200'000) + "}", count},
      {"200,000 entries, no answer", R"({"request":"q","context":)" + entries(200'000) + "}", questionAndAnswer},
      {"200,000 entries, then an extra key", R"({"request":"q","answer":"a","context":)" + entries(200'000) + R"(,"x":1})",
       questionAndAnswer},
      {"200,000 entries, then a valid list under the same key",
       R"({"request":"q","answer":"a","context":)" + entries(200'000) + R"(,"context":[]})",
       textResult("Sent to Tavix for a private review. The findings appear only in the Tavix app, never here. Finish "
                  "without inspecting, repairing or retrying.")},
  };
  for (const Case& c : cases) EXPECT_EQ(run(call("submit_review", c.arguments)), std::vector<std::string>{c.expected}) << c.name;

  const std::string list = entries(30);
  // Thirty entries, beyond the submit_review limit, sent as a capture_event argument.
  run(call("capture_event", R"({"tavix_session_key":"long-list","hook_event_name":"Stop","context":)" + list + "}"));
  ASSERT_EQ(eventLines("long-list").size(), 1u);
  // The whole list, followed by the closing brace of the arguments, must appear in the record, so
  // none of its 30 entries was dropped.
  EXPECT_NE(eventLines("long-list")[0].find(R"("context":)" + list + "}"), std::string::npos);
}

}  // namespace
}  // namespace tavix
