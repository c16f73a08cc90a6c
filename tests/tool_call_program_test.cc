// Whole-program tests of tools/call: the built binary through real pipes, on a
// capture folder where capture is off (no policy), on one where it is on, and
// on a capture "folder" that is a regular file so that every store operation
// fails. Expected replies are written out byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "capture_folder.h"
#include "child_process.h"
#include "temp_dir.h"

namespace tavix::testing {
namespace {

const std::string kApostrophe = "\xE2\x80\x99";
// Message of the -32603 errors given when the store cannot open its folder.
const std::string kFolderError = "Tavix" + kApostrophe + "s capture folder could not be opened.";
// Tool-result text given when a complete capture_event cannot be saved.
const std::string kCaptureFailure = "Tavix could not save this capture event. Check Tavix" + kApostrophe +
                                    "s capture settings.";
const std::string kRefusal = "Enable Claude capture in Tavix before submitting a review.";
const std::string kFirstAck = "Saved to Tavix. Finish without commentary.";
const std::string kReviewAck =
    "Sent to Tavix for a private review. The findings appear only in the Tavix app, never here. Finish without "
    "inspecting, repairing or retrying.";
const std::string kContinue = R"({\"continue\":true})";  // the hook output, as a JSON string's content
const std::string kQuestionAnswer =
    "Supply the original question and completed answer, each between 1 and 60,000 characters.";

// missing("nothing") gives the refusal for an empty arguments object; the list must be passed in
// already sorted and comma-separated.
std::string missing(const std::string& list) {
  return "Tavix could not save this capture event: it needs tavix_session_key and hook_event_name, and received " +
         list + ".";
}

// Unlike the filing test's helper, the request has no trailing LF and its id is always 1, matching
// result and error below; the test appends the LF.
std::string call(const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
         arguments + "}}";
}
// `text` is given as it appears inside the JSON string (already escaped).
std::string result(const std::string& text, bool isError = false) {
  // The isError member follows content only when isError is true.
  return R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")" + text + R"(","type":"text"}])" +
         (isError ? R"(,"isError":true)" : "") + "}}";
}
// The message is inserted unescaped.
std::string error(int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":1,"jsonrpc":"2.0"})";
}

// CaptureOff leaves the root path absent, so no capture policy exists; NotAFolder puts a regular
// file there so that every store operation fails.
enum class Folder { CaptureOff, NotAFolder };

// name also becomes the test name suffix through the suites' name generator.
struct CallCase {
  const char* name;
  Folder folder;
  std::string request;
  std::string reply;
};

// Makes test output show only the case name instead of the request, which can exceed 60,000 bytes.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class ToolCall : public ::testing::TestWithParam<CallCase> {};

TEST_P(ToolCall, AnswersExactly) {
  const CallCase& c = GetParam();
  // Each case gets a fresh temporary folder, so no case sees another's files.
  TempDir dir;
  ChildOptions options;
  options.argv = {TAVIX_CAPTURE_BIN};
  std::string root = dir / "Capture";
  // The root path becomes a plain file; for CaptureOff nothing is created there.
  if (c.folder == Folder::NotAFolder) writeFile(root, "not a folder");
  options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
  // Exactly one request line.
  RunResult run = runProgram(options, c.request + "\n");
  // The reply must be exactly one line, matching byte for byte.
  EXPECT_EQ(run.out, c.reply + "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  if (c.folder == Folder::CaptureOff) {
    // With capture off nothing is filed: no event file exists afterwards.
    std::error_code ec;
    // If the root folder was never created, the iterator constructed with ec starts at the end,
    // and the loop passes without checking anything; any .jsonl file found under the root fails
    // the case.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
      EXPECT_NE(entry.path().extension(), ".jsonl") << entry.path();
    }
  }
}

// A key-value fragment, not an object; cases splice it in after an opening brace.
const std::string kKey = R"("tavix_session_key":"session-1")";
// Within both length limits and with no context; the "/" in the answer is sent unescaped.
const std::string kValidReview = R"({"request":"Is 7 prime?","answer":"Yes / it is."})";

// Refused capture_event calls answer with an isError tool result that lists what they received.
// Bad capture_first_message and submit_review arguments get JSON-RPC -32602 errors. Complete
// events still answer continue with capture off.
INSTANTIATE_TEST_SUITE_P(
    CaptureOff, ToolCall,
    ::testing::Values(
        CallCase{"EventEmptyArguments", Folder::CaptureOff, call("capture_event", "{}"), result(missing("nothing"), true)},
        CallCase{"EventWithoutKeyListsKeysSorted", Folder::CaptureOff,
                 call("capture_event", R"({"prompt":"secret text","hook_event_name":"UserPromptSubmit","agent_id":"a"})"),
                 result(missing("agent_id, hook_event_name, prompt"), true)},
        CallCase{"EventComplete", Folder::CaptureOff,
                 call("capture_event", "{" + kKey + R"(,"hook_event_name":"UserPromptSubmit","prompt":"hi"})"),
                 result(kContinue)},
        CallCase{"EventStopCompleteIsNotAnError", Folder::CaptureOff,
                 call("capture_event", "{" + kKey + R"(,"hook_event_name":"Stop"})"), result(kContinue)},
        CallCase{"EventNameLowerCase", Folder::CaptureOff,
                 call("capture_event", "{" + kKey + R"(,"hook_event_name":"stop"})"),
                 result(missing("hook_event_name, tavix_session_key"), true)},
        CallCase{"EventNameNotString", Folder::CaptureOff,
                 call("capture_event", "{" + kKey + R"(,"hook_event_name":["Stop"]})"),
                 result(missing("hook_event_name, tavix_session_key"), true)},
        CallCase{"EventPlaceholderKey", Folder::CaptureOff,
                 call("capture_event", R"({"tavix_session_key":"${CLAUDE_SESSION_ID}","hook_event_name":"Stop"})"),
                 result(missing("hook_event_name, tavix_session_key"), true)},
        CallCase{"EventEmptyKey", Folder::CaptureOff,
                 call("capture_event", R"({"tavix_session_key":"","hook_event_name":"Stop"})"),
                 result(missing("hook_event_name, tavix_session_key"), true)},
        CallCase{"EventKeyNotString", Folder::CaptureOff,
                 call("capture_event", R"({"tavix_session_key":12,"hook_event_name":"Stop"})"),
                 result(missing("hook_event_name, tavix_session_key"), true)},
        CallCase{"EventKey512Bytes", Folder::CaptureOff,
                 call("capture_event",
                      R"({"tavix_session_key":")" + std::string(512, 'k') + R"(","hook_event_name":"Stop"})"),
                 result(kContinue)},
        CallCase{"EventKey513Bytes", Folder::CaptureOff,
                 call("capture_event",
                      R"({"tavix_session_key":")" + std::string(513, 'k') + R"(","hook_event_name":"Stop"})"),
                 result(missing("hook_event_name, tavix_session_key"), true)},
        CallCase{"EventKey200ThreeByteCharacters", Folder::CaptureOff,
                 [] {
                   // 200 three-byte sequences make 600 bytes, past the 512-byte limit that a
                   // 512-byte ASCII key still meets.
                   std::string key;
                   for (int i = 0; i < 200; ++i) key += "\xE2\x82\xAC";
                   return call("capture_event", R"({"tavix_session_key":")" + key + R"(","hook_event_name":"Stop"})");
                 }(),
                 result(missing("hook_event_name, tavix_session_key"), true)},
        CallCase{"FirstMessage", Folder::CaptureOff, call("capture_first_message", "{" + kKey + R"(,"message":"hi"})"),
                 result(kFirstAck)},
        CallCase{"FirstMessageWithoutMessage", Folder::CaptureOff, call("capture_first_message", "{" + kKey + "}"),
                 result(kFirstAck)},
        CallCase{"FirstMessageWithoutKey", Folder::CaptureOff, call("capture_first_message", R"({"message":"hi"})"),
                 error(-32602, "Invalid first message")},
        CallCase{"FirstMessagePlaceholderKey", Folder::CaptureOff,
                 call("capture_first_message", R"({"tavix_session_key":"a${b}","message":"hi"})"),
                 error(-32602, "Invalid first message")},
        CallCase{"ReviewRefusedWhileCaptureOff", Folder::CaptureOff, call("submit_review", kValidReview),
                 result(kRefusal, true)},
        CallCase{"ReviewExtraKey", Folder::CaptureOff,
                 call("submit_review", R"({"request":"q","answer":"a","notes":"n"})"), error(-32602, kQuestionAnswer)},
        CallCase{"ReviewAnswerTooLong", Folder::CaptureOff,
                 call("submit_review", R"({"request":"q","answer":")" + std::string(60001, 'a') + R"("})"),
                 error(-32602, kQuestionAnswer)},
        CallCase{"ReviewContextNull", Folder::CaptureOff,
                 call("submit_review", R"({"request":"q","answer":"a","context":null})"),
                 error(-32602, "Supply at most 20 supporting context entries.")},
        CallCase{"ReviewContextRole", Folder::CaptureOff,
                 call("submit_review", R"({"request":"q","answer":"a","context":[{"role":"tool_call","text":"t"}]})"),
                 error(-32602,
                       "Context must contain visible user, assistant, tool call or tool result text, each between 1 "
                       "and 60,000 characters.")}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// With the store failing, each call that needs it gets -32603 with the folder message, except a
// complete capture_event, which gets an isError tool result. The empty capture_event is among the
// calls that need the store. Calls refused by argument checks keep their -32602 answer, so those
// checks come before the store is used.
INSTANTIATE_TEST_SUITE_P(
    StoreFails, ToolCall,
    ::testing::Values(
        // A complete hook event always gets a tool result, so the hook sees an ordinary reply.
        CallCase{"EventComplete", Folder::NotAFolder,
                 call("capture_event", "{" + kKey + R"(,"hook_event_name":"PostToolUse"})"),
                 result(kCaptureFailure, true)},
        CallCase{"EventIncomplete", Folder::NotAFolder, call("capture_event", "{}"), error(-32603, kFolderError)},
        CallCase{"FirstMessage", Folder::NotAFolder, call("capture_first_message", "{" + kKey + "}"),
                 error(-32603, kFolderError)},
        CallCase{"FirstMessageWithoutKeyNeedsNoStore", Folder::NotAFolder, call("capture_first_message", "{}"),
                 error(-32602, "Invalid first message")},
        CallCase{"Review", Folder::NotAFolder, call("submit_review", kValidReview), error(-32603, kFolderError)},
        CallCase{"InvalidReviewNeedsNoStore", Folder::NotAFolder, call("submit_review", "{}"),
                 error(-32602, kQuestionAnswer)}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// Counts the lines of each .jsonl file in the events folder under root. Sorting makes the result
// independent of directory order, and a missing events folder sets ec and yields an empty list.
std::vector<size_t> eventLineCounts(const std::string& root) {
  std::vector<size_t> counts;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/events", ec)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::string text = readFile(entry.path().string());
    // Counts LFs, one per filed line.
    counts.push_back(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  }
  std::sort(counts.begin(), counts.end());
  return counts;
}

TEST(ToolCallCaptureOn, FilesEventsAndReviewsAndAcknowledges) {
  CaptureFolder folder;
  // Capture is enabled before the child starts, so every call in the run sees it on.
  folder.enable("6F9619FF-8B86-D011-B42D-00C04FC964FF", true, "780000000");
  ChildOptions options;
  options.argv = {TAVIX_CAPTURE_BIN};
  options.setEnv["TESSARY_CAPTURE_ROOT"] = folder.root;

  // Four calls run in one process, and the replies are expected in request order. The session-1
  // event file holds one line, the two identical submit_review calls share a file of two lines,
  // and approval-check adds no file, so the sorted counts are {1, 2}.
  std::string input = call("capture_event", "{" + kKey + R"(,"hook_event_name":"UserPromptSubmit","prompt":"hi"})") +
                      "\n" + call("submit_review", kValidReview) + "\n" + call("submit_review", kValidReview) + "\n" +
                      // Not saved by the store, answered all the same.
                      call("capture_event", R"({"tavix_session_key":"approval-check","hook_event_name":"Stop"})") + "\n";
  RunResult run = runProgram(options, input);
  EXPECT_EQ(run.out, result(kContinue) + "\n" + result(kReviewAck) + "\n" + result(kReviewAck) + "\n" +
                         result(kContinue) + "\n");
  // Status 0 and an empty standard error are expected even though one call is not saved.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // One conversation with the prompt; the two identical reviews share one.
  EXPECT_EQ(eventLineCounts(folder.root), (std::vector<size_t>{1, 2}));
}

}  // namespace
}  // namespace tavix::testing
