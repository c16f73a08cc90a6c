// The request handler in the test's process, one handler per table: each row
// is a request line and the exact reply line (empty for silence), sent in
// order, so that what one request leaves behind (the reply buffer, a tool
// result's text, the capture folder) meets the next.

#include "protocol/capture_protocol.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "digest/capture_digest.h"
#include "store/hook_capture_store.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::TempDir;
using testing::readFile;
using testing::writeFile;

struct Row {
  std::string request;
  std::string reply;  // empty: nothing is sent
};

std::string error(int code, const std::string& message, const std::string& id) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}
std::string result(const std::string& id, const std::string& result) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}
std::string text(const std::string& text, bool isError = false) {
  return R"({"content":[{"text":")" + text + R"(","type":"text"}])" + (isError ? R"(,"isError":true})" : "}");
}
std::string call(const std::string& id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

const std::string kParseError = error(-32700, "Parse error", "null");
const std::string kInvalid = "Invalid request";
const std::string kFolderError = "Tavix\xE2\x80\x99s capture folder could not be opened.";
const std::string kContinue = text(R"({\"continue\":true})");
const std::string kRefusal = text("Enable Claude capture in Tavix before submitting a review.", true);
const std::string kAcknowledged = text(
    "Sent to Tavix for a private review. The findings appear only in the Tavix app, never here. Finish without "
    "inspecting, repairing or retrying.");
const std::string kSaved = text("Saved to Tavix. Finish without commentary.");

struct Handler {
  TempDir dir;
  std::string root = dir / "Capture";
  HookCaptureStore store{root};
  CaptureProtocol protocol{store};

  Handler() { ::unsetenv("TESSARY_PLUGIN_VERSION"); }

  void enable() {
    store.prepare();
    writeFile(root + "/policy.json", R"({"enabled":true,"generation":"g1","enabledAt":0})");
  }

  void run(const std::vector<Row>& rows) {
    std::string reply;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.request.substr(0, 120));
      reply = "(left from before)";
      const bool sent = protocol.handle(row.request, reply);
      EXPECT_EQ(sent, !row.reply.empty());
      if (sent) {
        EXPECT_EQ(reply, row.reply);
      }
    }
  }
};

TEST(CaptureProtocol, EnvelopesAndTheirErrors) {
  const std::string longId = "\"" + std::string(70'000, 'i') + "/\"";
  const std::string longIdEchoed = "\"" + std::string(70'000, 'i') + "\\/\"";
  Handler handler;
  handler.run({
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", result("1", "{}")},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"nope"})", ""},
      {"", kParseError},
      {"[]", kParseError},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping",})", kParseError},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xFF\",\"method\":\"ping\"}", kParseError},
      {R"({"jsonrpc":"1.0","id":"a/b","method":"ping"})", error(-32600, kInvalid, R"("a\/b")")},
      {R"({"jsonrpc":"2.0","id":2})", error(-32600, kInvalid, "2")},
      {R"({"jsonrpc":"2.0","id":2,"method":7})", error(-32600, kInvalid, "2")},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})", error(-32601, "Method not found", "3")},
      // An id of any kind comes back as it was sent, objects with their keys
      // sorted; a long one is followed by a short one in the same buffer.
      {R"({"id":{"b":[1,{"d":0,"c":1}],"a":"x"},"method":"ping","jsonrpc":"2.0"})",
       result(R"({"a":"x","b":[1,{"c":1,"d":0}]})", "{}")},
      {R"({"jsonrpc":"2.0","id":)" + longId + R"(,"method":"ping","pad":")" + std::string(70'000, ' ') + "\"}",
       result(longIdEchoed, "{}")},
      {R"({"jsonrpc":"2.0","id":-1.5e3,"method":"ping"})", result("-1.5e3", "{}")},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/call"})",
       error(-32602, "Unknown tool or missing arguments", "null")},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"capture_event"}})",
       error(-32602, "Unknown tool or missing arguments", "4")},
      {call("5", "capture_events", "{}"), error(-32602, "Unknown tool", "5")},
      {call("6", "submit_review", R"({"request":"q"})"), error(-32602, "Supply the original question and completed answer, each between 1 and 60,000 characters.", "6")},
      {call("7", "capture_first_message", R"({"message":"m"})"), error(-32602, "Invalid first message", "7")},
      {call("8", "capture_first_message", R"({"tavix_session_key":"${KEY}","message":"m"})"),
       error(-32602, "Invalid first message", "8")},
  });
}

TEST(CaptureProtocol, ToolCallsAgainstTheFolder) {
  Handler handler;
  // Capture off (no policy): events are answered and none is filed;
  // a review is refused.
  handler.run({
      {call("1", "capture_event", R"({"tavix_session_key":"k","hook_event_name":"Stop","session_id":"s"})"),
       result("1", kContinue)},
      {call("2", "capture_event", R"({"z":1,"hook_event_name":"Stop"})"),
       result("2", text("Tavix could not save this capture event: it needs tavix_session_key and "
                        "hook_event_name, and received hook_event_name, z.",
                        true))},
      {call("3", "capture_event", "{}"),
       result("3", text("Tavix could not save this capture event: it needs tavix_session_key and "
                        "hook_event_name, and received nothing.",
                        true))},
      {call("4", "submit_review", R"({"request":"q","answer":"a"})"), result("4", kRefusal)},
  });
  EXPECT_TRUE(!std::filesystem::exists(handler.root + "/events") || std::filesystem::is_empty(handler.root + "/events"))
      << "capture off filed an event";

  // Capture on: the event is filed, the review and the first message are
  // acknowledged.
  handler.enable();
  handler.run({
      {call("5", "capture_event", R"({"tavix_session_key":"k","hook_event_name":"Stop","session_id":"s"})"),
       result("5", kContinue)},
      {call("6", "submit_review", R"({"request":"q","answer":"a"})"), result("6", kAcknowledged)},
      {call("7", "capture_first_message", R"({"tavix_session_key":"k","message":"m"})"), result("7", kSaved)},
  });
  const std::string events = readFile(handler.root + "/events/" + CaptureDigest::string("k") + ".jsonl");
  EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 2) << events;  // the event and the first message

  // A capture folder that is a file: the event's failure is its tool result,
  // the others' a -32603 error, and each next request is answered.
  Handler broken;
  writeFile(broken.root, "x");
  broken.run({
      {call("1", "capture_event", R"({"tavix_session_key":"k","hook_event_name":"Stop"})"),
       result("1", text("Tavix could not save this capture event. Check Tavix\xE2\x80\x99s capture settings.", true))},
      {call("2", "submit_review", R"({"request":"q","answer":"a"})"), error(-32603, kFolderError, "2")},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize"})", error(-32603, kFolderError, "3")},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping"})", result("4", "{}")},
  });
  EXPECT_EQ(readFile(broken.root), "x");
}

}  // namespace
}  // namespace tavix
