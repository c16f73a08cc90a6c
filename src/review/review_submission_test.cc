/*
 * Exercises ReviewSubmission through its public calls only: fromArguments for rejections, accepted
 * texts and digests, and digestOf for agreement with it. Small builders assemble JSON argument
 * values, and table-driven cases pair each input with the exact rejection message or with the
 * texts that must come back unchanged. The digest tests check fixed hashes of literal texts,
 * agreement with the JSON writer's sorted, slash-escaped form (including texts long enough to be
 * escaped in several pieces), and which changes to the input change the digest.
 */
#include "review/review_submission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "digest/capture_digest.h"
#include "platform/errors.h"
#include "json/json.h"

namespace tavix {
namespace {

using json::Value;
using Entry = ReviewSubmission::ContextEntry;

// Case::message is a reference, so the messages are copied once into objects that outlive every
// case table.
const std::string kQuestionAndAnswer(ReviewSubmission::kQuestionAndAnswerMessage);
const std::string kContextCount(ReviewSubmission::kContextCountMessage);
const std::string kContextEntry(ReviewSubmission::kContextEntryMessage);
const std::string kTotal(ReviewSubmission::kTotalMessage);

// One user-perceived character in several encodings.
const std::string kCombinedE = "e\xcc\x81";                        // e + U+0301: 3 bytes
const std::string kThumbsUp = "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";  // U+1F44D U+1F3FD: 8 bytes
const std::string kFrance = "\U0001F1EB\U0001F1F7";                 // two regional indicators: 8 bytes

// Builds a text of known size from a multi-byte unit, so byte and character counts can be set
// apart: repeat(kThumbsUp, 30'000) is 240,000 bytes but 30,000 characters.
std::string repeat(const std::string& unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

Value entry(std::string role, std::string text) {
  return Value::object(
      {{"role", Value::string(std::move(role))}, {"text", Value::string(std::move(text))}});
}

// Every entry has role "user"; a count of 21 is enough to pass the 20-entry limit.
Value entries(size_t count, const std::string& text) {
  json::Array items;
  for (size_t i = 0; i < count; ++i) items.push_back(entry("user", text));
  return Value::array(std::move(items));
}

// Without a context, the key is left out entirely, which differs from the null context that must
// be rejected.
Value arguments(std::string request, std::string answer,
                std::optional<Value> context = std::nullopt) {
  Value args = Value::object({{"request", Value::string(std::move(request))},
                              {"answer", Value::string(std::move(answer))}});
  if (context) args.set("context", std::move(*context));
  return args;
}

// Used both to add a key that is not accepted and to put a different value, such as a number or
// null, under an existing key.
Value with(Value args, std::string key, Value value) {
  args.set(std::move(key), std::move(value));
  return args;
}

// An accepted submission yields "(accepted)", so EXPECT_EQ reports it as a mismatch against the
// expected message instead of passing silently.
std::string rejection(const Value& args) {
  try {
    ReviewSubmission::fromArguments(args);
  } catch (const ReviewError& error) {
    return error.message();
  }
  return "(accepted)";
}

// The case names carry the worked numbers: 30,000 eight-byte characters plus "a" is 240,001 bytes,
// one over kMaxTextBytes, although only 30,001 characters; 22 texts of 20,000 make 440,000
// characters.
TEST(ReviewSubmissionTest, RejectsWithTheMessageOfTheFirstFailingRule) {
  const std::string k20000 = std::string(20'000, 'x');
  struct Case {
    const char* name;
    Value args;
    const std::string& message;
  };
  const std::vector<Case> cases = {
      // Argument keys, request and answer.
      {"not an object", Value::array(), kQuestionAndAnswer},
      {"empty object", Value::object(), kQuestionAndAnswer},
      {"extra key", with(arguments("Q", "A"), "notes", Value::string("n")), kQuestionAndAnswer},
      {"session key is not an accepted argument",
       with(arguments("Q", "A"), "tavix_session_key", Value::string("k")), kQuestionAndAnswer},
      {"answer missing", Value::object({{"request", Value::string("Q")}}), kQuestionAndAnswer},
      {"request a number", with(arguments("Q", "A"), "request", Value::number(int64_t{42})),
       kQuestionAndAnswer},
      {"answer null", with(arguments("Q", "A"), "answer", Value::null()), kQuestionAndAnswer},
      {"request empty", arguments("", "A"), kQuestionAndAnswer},
      {"request of spaces and line breaks", arguments(" \n\t\r\n  ", "A"), kQuestionAndAnswer},
      {"answer of Unicode white space (NBSP, LINE SEPARATOR, IDEOGRAPHIC SPACE)",
       arguments("Q", "\xc2\xa0\xe2\x80\xa8\xe3\x80\x80"), kQuestionAndAnswer},
      {"request of 60,001 ASCII characters", arguments(std::string(60'001, 'q'), "A"),
       kQuestionAndAnswer},
      {"answer of 60,001 combined characters (180,003 bytes)",
       arguments("Q", repeat(kCombinedE, 60'001)), kQuestionAndAnswer},
      {"request of 60,000 characters in 480,000 bytes", arguments(repeat(kThumbsUp, 60'000), "A"),
       kQuestionAndAnswer},
      {"answer of 30,001 characters in 240,001 bytes",
       arguments("Q", repeat(kThumbsUp, 30'000) + "a"), kQuestionAndAnswer},

      // The shape of the context list.
      {"context null", arguments("Q", "A", Value::null()), kContextCount},
      {"context a string", arguments("Q", "A", Value::string("user: hi")), kContextCount},
      {"context an object", arguments("Q", "A", entry("user", "hi")), kContextCount},
      {"context holding a string after a valid entry",
       arguments("Q", "A", Value::array({entry("user", "hi"), Value::string("x")})), kContextCount},
      {"context of 21 entries", arguments("Q", "A", entries(21, "hi")), kContextCount},

      // Each context entry.
      {"role tool_call", arguments("Q", "A", Value::array({entry("tool_call", "t")})),
       kContextEntry},
      {"role User", arguments("Q", "A", Value::array({entry("User", "t")})), kContextEntry},
      {"role system", arguments("Q", "A", Value::array({entry("system", "t")})), kContextEntry},
      {"role with a trailing space",
       arguments("Q", "A", Value::array({entry("tool result ", "t")})), kContextEntry},
      {"role a number",
       arguments("Q", "A",
                 Value::array({with(entry("user", "t"), "role", Value::number(int64_t{1}))})),
       kContextEntry},
      {"third key",
       arguments("Q", "A", Value::array({with(entry("user", "t"), "id", Value::string("1"))})),
       kContextEntry},
      {"text missing",
       arguments("Q", "A", Value::array({Value::object({{"role", Value::string("user")}})})),
       kContextEntry},
      {"empty object entry", arguments("Q", "A", Value::array({Value::object()})), kContextEntry},
      {"text empty", arguments("Q", "A", Value::array({entry("assistant", "")})), kContextEntry},
      {"text blank", arguments("Q", "A", Value::array({entry("assistant", " \n ")})),
       kContextEntry},
      {"text of 60,001 characters",
       arguments("Q", "A", Value::array({entry("tool result", std::string(60'001, 't'))})),
       kContextEntry},
      {"second entry invalid",
       arguments("Q", "A", Value::array({entry("user", "ok"), entry("assistant", "")})),
       kContextEntry},

      // The total.
      {"22 texts of 20,000 characters (440,000)", arguments(k20000, k20000, entries(20, k20000)),
       kTotal},
      {"400,001 characters of three bytes each",
       arguments(repeat(kCombinedE, 20'001), repeat(kCombinedE, 20'000),
                 entries(18, repeat(kCombinedE, 20'000))),
       kTotal},

      // The earliest failing rule decides.
      {"extra key and invalid context",
       with(arguments("Q", "A", Value::null()), "notes", Value::string("n")), kQuestionAndAnswer},
      {"invalid request and invalid context",
       arguments("  ", "A", Value::array({entry("system", "")})), kQuestionAndAnswer},
      {"invalid answer and 21 entries", arguments("Q", "", entries(21, "hi")), kQuestionAndAnswer},
      {"invalid entry before a non-object",
       arguments("Q", "A", Value::array({entry("system", "t"), Value::null()})), kContextCount},
      {"21 entries over the total", arguments(k20000, k20000, entries(21, k20000)), kContextCount},
      {"invalid entry over the total",
       arguments(k20000, k20000,
                 [&] {
                   // The list keeps exactly 20 entries so the count passes, and its last entry has
                   // a bad role. The valid texts would total 2 × 20,000 + 19 × 20,000 = 420,000
                   // characters, but the entry rule is checked before the total.
                   Value list = entries(20, k20000);
                   list.mutableArray().push_back(entry("system", "t"));
                   list.mutableArray().erase(list.mutableArray().begin());
                   return list;
                 }()),
       kContextEntry},
  };
  // The "invalid entry before a non-object" case shows the whole list's shape being checked before
  // any entry's role or text.
  for (const Case& c : cases) {
    EXPECT_EQ(rejection(c.args), c.message) << c.name;
  }
}

// Limits are hit exactly: 20 texts of 20,000 are 400,000 characters, and 26,666 Hangul syllables
// of three three-byte jamo come to 239,994 bytes, within the byte limit. The flag case has seven
// texts of 30,000 flags, each 240,000 bytes, so only segmentation proves its 210,000 characters
// are within the total.
TEST(ReviewSubmissionTest, AcceptsValidSubmissionsUnchanged) {
  const std::string k20000 = std::string(20'000, 'x');
  const std::string combined20000 = repeat(kCombinedE, 20'000);
  struct Case {
    const char* name;
    Value args;
  };
  const std::vector<Case> cases = {
      {"request and answer only", arguments("Q", "A")},
      {"empty context", arguments("Q", "A", Value::array())},
      {"leading spaces and line breaks kept", arguments("   Why?\n", "\n Because.  ")},
      {"60,000 ASCII characters", arguments(std::string(60'000, 'q'), std::string(60'000, 'a'))},
      {"60,000 combined characters (180,000 bytes)", arguments(repeat(kCombinedE, 60'000), "A")},
      {"30,000 characters in exactly 240,000 bytes", arguments("Q", repeat(kThumbsUp, 30'000))},
      // Characters that only segmentation finds joined: more code points
      // than the limits allow, but not more characters.
      {"26,666 Hangul syllables of three jamo each (80,000 code points)",
       arguments(repeat("\u1100\u1161\u11A8", 26'666), "A")},
      {"210,000 flags (420,000 regional indicators) in all",
       arguments(repeat(kFrance, 30'000), repeat(kFrance, 30'000), entries(5, repeat(kFrance, 30'000)))},
      {"every role, in order",
       arguments("Q", "A",
                 Value::array({entry("user", "u"), entry("assistant", " a "),
                               entry("tool call", "ls /tmp"), entry("tool result", "\tr")}))},
      {"20 entries", arguments("Q", "A", entries(20, "hi"))},
      {"exactly 400,000 ASCII characters", arguments(k20000, k20000, entries(18, k20000))},
      {"exactly 400,000 characters in 1,200,000 bytes",
       arguments(combined20000, combined20000, entries(18, combined20000))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An optional holds the result because ReviewSubmission has no public default constructor.
    std::optional<ReviewSubmission> submission;
    ASSERT_NO_THROW(submission.emplace(ReviewSubmission::fromArguments(c.args)));
    // Comparing with the argument strings themselves shows that leading and trailing white space
    // survive.
    EXPECT_EQ(submission->request(), c.args.find("request")->asString());
    EXPECT_EQ(submission->answer(), c.args.find("answer")->asString());
    std::vector<Entry> expected;
    if (const Value* context = c.args.find("context")) {
      for (const Value& e : context->asArray()) {
        expected.push_back({e.find("role")->asString(), e.find("text")->asString()});
      }
    }
    EXPECT_EQ(submission->context(), expected);
    // digestOf takes a json::Node, so a Document is built from the same value to check that both
    // paths give one digest.
    const json::Document document = json::Document::from(c.args);
    EXPECT_EQ(ReviewSubmission::digestOf(document.root()), submission->digest());
    EXPECT_EQ(submission->digest().size(), 64u);
    // The digest must be lower-case hexadecimal only.
    EXPECT_EQ(submission->digest().find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// Expected digests are the SHA-256 of the literal texts in the comments,
// computed outside this program.
TEST(ReviewSubmissionTest, DigestIsTheHashOfTheSortedCompactTextWithSlashesEscaped) {
  // {"answer":"Yes – see \/docs","context":[{"role":"tool call","text":"C:\\dir \/tmp"}],
  //  "request":"Is a\/b \"ok\"? café"}
  const Value args = arguments("Is a/b \"ok\"? caf\xc3\xa9", "Yes \xe2\x80\x93 see /docs",
                               Value::array({entry("tool call", "C:\\dir /tmp")}));
  // The expected text escapes "/", quotes and backslashes, but keeps the non-ASCII characters as
  // they are.
  EXPECT_EQ(ReviewSubmission::fromArguments(args).digest(),
            "025ea8c821001a1035dd4900d36eab2ea5ea30413e0859b25a89721ed9293667");

  // {"answer":"A","context":[],"request":"Q"}, whether the context is absent,
  // empty, or the keys arrive in another order.
  const std::string emptyContext =
      "a51efa18dd0334b54fa7574de052c834084835890ba0c8a6bc79e418636cd707";
  // The digest is written with a fixed key order and an empty context list, so a missing context,
  // an empty one and a different key order must all hash alike.
  EXPECT_EQ(ReviewSubmission::fromArguments(arguments("Q", "A")).digest(), emptyContext);
  EXPECT_EQ(
      ReviewSubmission::fromArguments(json::parse(R"({"context":[],"answer":"A","request":"Q"})"))
          .digest(),
      emptyContext);
}

// The digest text must be exactly what the JSON writer makes of the whole
// object with sorted keys and "/" escaped, whatever the texts hold.
TEST(ReviewSubmissionTest, DigestTextMatchesTheWritersSortedForm) {
  // The NUL is appended as a char because a C string literal would end at it. The text mixes
  // control bytes, every escaped character, a line separator and a four-byte character.
  const std::string awkward = std::string("ctl \x01\x1f\x7f nul ") + '\0' +
                              " tab\t cr\r lf\n \\ \" / \xe2\x80\xa8 \xf0\x9f\x91\x8d";
  const Value args = arguments(
      "q " + awkward, "a " + awkward,
      Value::array({entry("user", "u " + awkward), entry("tool result", "r " + awkward)}));
  const ReviewSubmission submission = ReviewSubmission::fromArguments(args);
  const std::string expected =
      json::toString(args, json::WriteOptions{.sortKeys = true, .escapeSlash = true});
  // Hashing the writer's whole text independently checks that the piecewise escaping adds up to
  // the same bytes.
  EXPECT_EQ(submission.digest(), CaptureDigest::string(expected)) << expected;

  // Long texts are escaped a piece at a time: escapes on every side of the
  // pieces' edges, and at every offset from them, give the same text.
  for (size_t before : {size_t{16'380}, size_t{16'383}, size_t{16'384}, size_t{32'767}}) {
    // The piece size is 16,384 bytes, so the offsets put the escapes just before, on, and across
    // the first and second piece edges. The added text is 600 × 41 = 24,600 bytes, so even 32,767
    // + 24,600 = 57,367 bytes stays under 60,000 and is accepted without counting.
    const std::string text = std::string(before, 'x') + repeat(awkward, 600);
    // The answer's leading "a" shifts all its bytes by one against the piece edges, giving a
    // further offset.
    const Value longArgs = arguments(text, "a" + text, Value::array({entry("user", text + "u")}));
    const std::string whole =
        json::toString(longArgs, json::WriteOptions{.sortKeys = true, .escapeSlash = true});
    EXPECT_EQ(ReviewSubmission::fromArguments(longArgs).digest(), CaptureDigest::string(whole)) << before;
  }
}

TEST(ReviewSubmissionTest, DigestFollowsEveryDifferenceAndOnlyDifferences) {
  // Only the context varies, so any change in the digest comes from the context list.
  const auto digestOf = [](const std::string& context) {
    return ReviewSubmission::fromArguments(
               json::parse(R"({"request":"Q","answer":"A","context":)" + context + "}"))
        .digest();
  };
  const std::string base = digestOf(R"([{"role":"user","text":"a"},{"role":"user","text":"b"}])");
  // Key order inside an entry is not part of the digest.
  EXPECT_EQ(digestOf(R"([{"text":"a","role":"user"},{"role":"user","text":"b"}])"), base);
  EXPECT_NE(digestOf(R"([{"role":"assistant","text":"a"},{"role":"user","text":"b"}])"), base);
  // A trailing space counts as a difference because nothing is trimmed.
  EXPECT_NE(digestOf(R"([{"role":"user","text":"a "},{"role":"user","text":"b"}])"), base);
  // Entry order is part of the digest.
  EXPECT_NE(digestOf(R"([{"role":"user","text":"b"},{"role":"user","text":"a"}])"), base);
  EXPECT_NE(digestOf(R"([{"role":"user","text":"a"}])"), base);
}

}  // namespace
}  // namespace tavix
