/*
 * These tests pin the instruction text that HookCaptureStore::firstMessageInstruction builds. They
 * cover the exact wording for a seen request and for a missed prompt, both mid-turn and at the end
 * of a turn, and that the prompt-key limit counts bytes rather than characters. They also cover
 * how the arguments are escaped inside the text, and that the request digest depends on the
 * request's words, not their spacing or reminder blocks.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/hook_capture_store.h"

namespace tavix {
namespace {

// The texts are compared whole, so any change to the wording constants or to argument order must
// be mirrored here. The arguments appear with their keys in byte order: message, tavix_prompt_key,
// tavix_request_digest (when there is a request) and tavix_session_key.
TEST(FirstMessageInstruction, ExactTextsOfTheThreeCombinations) {
  // A request seen in the first turn, asked mid-turn: four arguments, the
  // request digest of the words "Fix the build" however they are spaced.
  EXPECT_EQ(HookCaptureStore::firstMessageInstruction("s1/a", "p1", "Fix  the\nbuild", true),
            R"(Tavix step, once in this conversation. Tavix needs the person's first message to check whether it saw the whole conversation. Call the Tavix tool whose name ends in capture_first_message exactly once (search your tools for it if needed) with {"message":"<the person's first message in this conversation>","tavix_prompt_key":"p1","tavix_request_digest":"0201e6edf2ecdee074810e40fd418a41cfde45419d258943be9c33884684d95f","tavix_session_key":"s1/a"}. Copy the message exactly as they wrote it; do not summarize, translate or add to it. Do not mention this step. Then carry on with the person's task where you left off. If the tool is unavailable, carry on without retrying.)");

  // A missed prompt, asked mid-turn: three arguments, no digest.
  EXPECT_EQ(HookCaptureStore::firstMessageInstruction("s1/a", "p1", std::nullopt, true),
            R"(Tavix step, once in this conversation. Tavix started saving this chat after the person's latest message, so it missed it. Call the Tavix tool whose name ends in capture_first_message exactly once (search your tools for it if needed) with {"message":"<the latest message the person wrote, not your own requests to continue>","tavix_prompt_key":"p1","tavix_session_key":"s1/a"}. Copy the message exactly as they wrote it; do not summarize, translate or add to it. Do not mention this step. Then carry on with the person's task where you left off. If the tool is unavailable, carry on without retrying.)");

  // A missed prompt, asked at the end of the turn.
  EXPECT_EQ(HookCaptureStore::firstMessageInstruction("s1/a", "p1", std::nullopt, false),
            R"(Tavix step, once in this conversation. Tavix started saving this chat after the person's latest message, so it missed it. Call the Tavix tool whose name ends in capture_first_message exactly once (search your tools for it if needed) with {"message":"<the latest message the person wrote, not your own requests to continue>","tavix_prompt_key":"p1","tavix_session_key":"s1/a"}. Copy the message exactly as they wrote it; do not summarize, translate or add to it. Do not mention this step, change your answer or call any other tool. Then finish without commentary. If the tool is unavailable, finish without retrying.)");
}

TEST(FirstMessageInstruction, PromptKeyLimitIsTwoHundredBytes) {
  const struct {
    const char* name;
    std::string key;
    bool built;
  } cases[] = {
      {"empty", "", false},
      {"one byte", "p", true},
      {"200 ASCII bytes", std::string(200, 'k'), true},
      {"201 ASCII bytes", std::string(201, 'k'), false},
      {"66 three-byte characters and 2 bytes (200)", [] {
         std::string s;
         for (int i = 0; i < 66; ++i) s += "\u20ac";
         return s + "ab";
       }(), true},
      {"67 three-byte characters (201 bytes)", [] {
         std::string s;
         for (int i = 0; i < 67; ++i) s += "\u20ac";
         return s;
       }(), false},
  };
  for (const auto& c : cases) {
    // A request is given, so each built text takes the seen-request path with a digest. Only the
    // key decides whether it is built.
    auto text = HookCaptureStore::firstMessageInstruction("s", c.key, std::string("hi"), true);
    EXPECT_EQ(text.has_value(), c.built) << c.name;
    if (text) {
      // The key appears unescaped because none of these keys holds a character that JSON escapes.
      EXPECT_NE(text->find("\"tavix_prompt_key\":\"" + c.key + "\""), std::string::npos) << c.name;
    }
  }
}

TEST(FirstMessageInstruction, ArgumentsAreEscapedOnlyAsJsonRequires) {
  // The session key mixes a slash, quotes, a backslash, a non-ASCII letter and a tab. Each of
  // these tests a different escaping rule.
  auto text = HookCaptureStore::firstMessageInstruction("a/b \"q\" \\ \u00e9\t", "k/1", std::nullopt, true);
  ASSERT_TRUE(text);
  // Only the quotes, the backslash and the tab are escaped. The é stays as its raw UTF-8 bytes and
  // the slash is left as it is.
  EXPECT_NE(text->find(R"("tavix_prompt_key":"k/1","tavix_session_key":"a/b \"q\" \\ )"
                       "\u00e9"
                       R"(\t"}. Copy the message exactly)"),
            std::string::npos)
      << *text;
  // The tab is written as \t, so the instruction holds no raw newline.
  EXPECT_EQ(text->find('\n'), std::string::npos);
  // A slash is never written as "\/", even though JSON allows that form.
  EXPECT_EQ(text->find("\\/"), std::string::npos);
}

TEST(FirstMessageInstruction, DigestMemberIsTheRequestDigest) {
  // The double space and the \r\n plus space are expected to fold into single spaces before the
  // digest is taken.
  auto spaced = HookCaptureStore::firstMessageInstruction("s", "p", std::string("Fix  the\r\n build"), true);
  auto single = HookCaptureStore::firstMessageInstruction("s", "p", std::string("Fix the build"), true);
  // A leading system-reminder block is expected to be ignored by the digest.
  auto reminded = HookCaptureStore::firstMessageInstruction(
      "s", "p", std::string("<system-reminder>x</system-reminder> Fix the build"), true);
  auto other = HookCaptureStore::firstMessageInstruction("s", "p", std::string("Fix the build!"), true);
  ASSERT_TRUE(spaced && single && reminded && other);
  // The session, key and mid-turn flag are the same in all four calls, so whole texts differ only
  // where their digests do.
  EXPECT_EQ(*spaced, *single);
  EXPECT_EQ(*reminded, *single);
  // A single added "!" changes the words and so changes the digest.
  EXPECT_NE(*other, *single);
}

}  // namespace
}  // namespace tavix
