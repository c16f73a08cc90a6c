/*
 * Checks that tool_result's directly written bytes equal the same result built as a json::Value
 * tree and written with sorted keys and escaped slashes. The helpers build each shape with members
 * out of order, so only the writer's key sorting can match the direct order. Each hook output is
 * also wrapped as a tool result's text, the way it reaches the model. A few literal expectations
 * pin the exact bytes.
 */
#include "protocol/tool_result.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "protocol/capture_protocol.h"

namespace tavix {
namespace {

using json::Value;

// The form every reply is written in: sorted keys and "/" escaped, which the direct writer must
// reproduce.
constexpr json::WriteOptions kReplyForm{.sortKeys = true, .escapeSlash = true};

// The tool result as a value tree, written by the sorted writer: what the
// bytes written directly must equal.
std::string resultThroughValue(const std::string& text, bool isError) {
  // "type" is given before "text" on purpose, so only sortKeys can yield the direct writer's
  // "text","type" order.
  json::Object content{json::Member{"type", Value::string("text")}, json::Member{"text", Value::string(text)}};
  json::Object result{json::Member{"content", Value::array({Value::object(std::move(content))})}};
  if (isError) result.push_back(json::Member{"isError", Value::boolean(true)});
  return json::toString(Value::object(std::move(result)), kReplyForm);
}

// Starts from {"continue":true} and replaces it only when there is an instruction, which mirrors
// writeHookOutput's three cases; batch without an instruction still gives continue.
std::string hookOutputThroughValue(const std::optional<std::string>& instruction, bool batch) {
  Value output = Value::object({json::Member{"continue", Value::boolean(true)}});
  if (instruction && batch) {
    output = Value::object({json::Member{
        "hookSpecificOutput", Value::object({json::Member{"hookEventName", Value::string("PostToolBatch")},
                                             json::Member{"additionalContext", Value::string(*instruction)}})}});
  } else if (instruction) {
    output = Value::object(
        {json::Member{"decision", Value::string("block")}, json::Member{"reason", Value::string(*instruction)}});
  }
  return json::toString(output, kReplyForm);
}

// Texts with every kind of byte the writer treats apart: "/", quotes, back
// slashes, control characters with and without a short escape, DEL,
// non-ASCII and the line separators that JSON leaves as they are.
const std::vector<std::string>& awkwardTexts() {
  static const std::vector<std::string> texts = {
      "",
      "a/b/c and \"quoted\" and back\\slash",
      std::string("nul \0 soh \x01 bs \b ff \f lf \n cr \r tab \t us \x1f del \x7f", 33),
      "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93 \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x98\x80",
      std::string(5000, '/') + std::string(3000, 'x') + "\"",
  };
  return texts;
}

TEST(ToolResult, HookOutputsAreTheBytesOfTheirSortedValues) {
  // nullopt covers the {"continue":true} case; every awkward text is also tried as an instruction.
  std::vector<std::optional<std::string>> instructions = {std::nullopt};
  for (const std::string& text : awkwardTexts()) instructions.push_back(text);
  // The real instructions, with their JSON argument objects inside.
  instructions.push_back(HookCaptureStore::firstMessageInstruction("s1/a", "p1", std::string("hi / there"), false));
  instructions.push_back(HookCaptureStore::firstMessageInstruction("s1/a", "p1", std::nullopt, true));
  for (const std::optional<std::string>& instruction : instructions) {
    for (const bool batch : {false, true}) {
      // Prefilled so that a writeHookOutput which appended instead of replacing would fail.
      std::string output = "left over from a request before";
      tool_result::writeHookOutput(instruction, batch, output);
      EXPECT_EQ(output, hookOutputThroughValue(instruction, batch))
          << (instruction ? *instruction : "(none)") << (batch ? " batch" : "");
      // The output goes to the model as the tool result's text.
      for (const bool isError : {false, true}) {
        // write appends, so this prefix must still stand in front of the result.
        std::string reply = "{\"result\":";
        tool_result::write(output, isError, reply);
        EXPECT_EQ(reply, "{\"result\":" + resultThroughValue(output, isError));
      }
    }
  }
  std::string output;
  // One string is reused across the three calls, each replacing the last; the literals show "/"
  // escaped and keys sorted.
  tool_result::writeHookOutput(std::nullopt, false, output);
  EXPECT_EQ(output, R"({"continue":true})");
  tool_result::writeHookOutput(std::string("a/b"), false, output);
  EXPECT_EQ(output, R"({"decision":"block","reason":"a\/b"})");
  tool_result::writeHookOutput(std::string("a/b"), true, output);
  EXPECT_EQ(output, R"({"hookSpecificOutput":{"additionalContext":"a\/b","hookEventName":"PostToolBatch"}})");
}

TEST(ToolResult, ResultsAreTheBytesOfTheirSortedValues) {
  std::vector<std::string> texts = awkwardTexts();
  texts.push_back(CaptureProtocol::reviewAcknowledgement);
  texts.push_back(CaptureProtocol::firstMessageAcknowledgement);
  texts.push_back("Tavix could not save this capture event. Check Tavix\u2019s capture settings.");
  texts.push_back("Enable Claude capture in Tavix before submitting a review.");
  texts.push_back(
      "Tavix could not save this capture event: it needs tavix_session_key and hook_event_name, and received "
      "a/b, hook_event_name, \"quoted\".");
  for (const std::string& text : texts) {
    for (const bool isError : {false, true}) {
      std::string out;
      tool_result::write(text, isError, out);
      EXPECT_EQ(out, resultThroughValue(text, isError)) << text;
    }
  }
  std::string out;
  tool_result::write("a/b", true, out);
  EXPECT_EQ(out, R"({"content":[{"text":"a\/b","type":"text"}],"isError":true})");
}

}  // namespace
}  // namespace tavix
