// Whole-program tests of the receiver's spine: the built binary, real pipes, a
// real temporary capture folder. Every expected reply is written out here byte
// for byte: compact, keys sorted at every level, "/" escaped, non-ASCII raw.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace tavix::testing {
namespace {

using namespace std::chrono_literals;

const std::string kFolderError = "Tavix\xE2\x80\x99s capture folder could not be opened.";

// Builds a ping request with `id` spliced in verbatim as JSON text, so callers pass "7", "null" or
// an already quoted string; the key order here is not sorted, so the receiver must not depend on
// it.
std::string ping(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"; }
// Expected reply to ping(id): keys in sorted order (id, jsonrpc, result) and an empty result
// object; `id` must be the receiver's own re-serialization of the request's id, not a copy of its
// text.
std::string pong(const std::string& id) { return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})"; }
// Keys are laid out in sorted order: error before id before jsonrpc, and code before message
// inside error. `message` is inserted raw, so it must already be valid escaped JSON string
// content.
std::string errorReply(int code, const std::string& message, const std::string& id) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}
// Parse errors carry a null id because no id could be read from the line.
const std::string kParseError = errorReply(-32700, "Parse error", "null");

// A running receiver on a fresh capture folder, with TESSARY_PLUGIN_VERSION
// removed unless a test sets it.
struct Receiver {
  // A fresh temporary folder for each Receiver, used as the capture root.
  TempDir dir;
  ChildOptions options;
  Receiver() {
    // The built binary's path as argv[0], with no further arguments.
    options.argv = {TAVIX_CAPTURE_BIN};
    options.setEnv["TESSARY_CAPTURE_ROOT"] = dir.path();
    options.unsetEnv = {"TESSARY_PLUGIN_VERSION"};
  }
  // Each call starts a new process from the current options, so several runs on one Receiver share
  // the same capture folder.
  RunResult run(std::string_view input) { return runProgram(options, input); }
};

// Runs the receiver on `input` to its end; expects exit 0, nothing on stderr,
// and answers standard output.
std::string serve(std::string_view input) {
  Receiver receiver;
  RunResult result = receiver.run(input);
  // EXPECT rather than ASSERT, so a wrong status still lets the caller compare the output it gets
  // back.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  return result.out;
}

// ---------------------------------------------------------------------------
// One request line, one exact reply (or none).

struct LineCase {
  // Returned by caseName as the test name suffix, so it must be a valid gtest name and unique
  // within each instantiation.
  const char* name;
  std::string request;
  std::string reply;  // empty: no output at all
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ReplyBytes : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReplyBytes, AnswersExactly) {
  const LineCase& c = GetParam();
  // Each reply is one line ended by LF; an empty expected reply means the process must write
  // nothing at all, not even a bare LF.
  std::string expected = c.reply.empty() ? "" : c.reply + "\n";
  // Every case runs in its own process on its own folder, so cases cannot influence each other.
  EXPECT_EQ(serve(c.request + "\n"), expected);
}

std::string caseName(const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Ping, ReplyBytes,
    ::testing::Values(
        LineCase{"NumberId", ping("7"), pong("7")},
        LineCase{"ZeroAndNegative", ping("-42"), pong("-42")},
        LineCase{"Fraction", ping("1.5"), pong("1.5")},
        // Larger than any 64-bit integer: the value must survive the round trip.
        LineCase{"HugeInteger", ping("12345678901234567890"), pong("12345678901234567890")},
        LineCase{"StringId", ping(R"("abc-1")"), pong(R"("abc-1")")},
        LineCase{"NullId", ping("null"), pong("null")},
        LineCase{"TrueId", ping("true"), pong("true")},
        LineCase{"ObjectIdSortedAtEveryLevel", ping(R"({"z":{"y":1,"x":[{"b":2,"a":1}]},"a":null})"),
                 pong(R"({"a":null,"z":{"x":[{"a":1,"b":2}],"y":1}})")},
        LineCase{"ArrayId", ping(R"([3,"x",[]])"), pong(R"([3,"x",[]])")},
        LineCase{"SolidusEscapedInId", ping(R"("a/b\/c")"), pong(R"("a\/b\/c")")},
        LineCase{"NonAsciiWrittenRaw", ping(R"("\u00e9\ud83d\ude00")"), pong("\"\xC3\xA9\xF0\x9F\x98\x80\"")},
        LineCase{"RawUtf8Kept", ping("\"\xE2\x82\xAC\xE2\x80\x99\""), pong("\"\xE2\x82\xAC\xE2\x80\x99\"")},
        LineCase{"ShortEscapesKept", ping(R"("q\"b\\t\tn\n")"), pong(R"("q\"b\\t\tn\n")")},
        LineCase{"KeysInAnyOrder", R"({"method":"ping","id":9,"jsonrpc":"2.0"})", pong("9")},
        LineCase{"ParamsIgnored", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":[1,2]}})", pong("1")},
        LineCase{"ParamsOfAnotherType", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1]})", pong("1")},
        LineCase{"WhiteSpaceAround", " \t{ \"jsonrpc\" : \"2.0\" ,\r\"id\":2 , \"method\":\"ping\" }\r \t", pong("2")}),
    caseName);

// A request without an id gets no reply at all, even when its version or method is wrong.
INSTANTIATE_TEST_SUITE_P(
    Silence, ReplyBytes,
    ::testing::Values(LineCase{"Notification", R"({"jsonrpc":"2.0","method":"ping"})", ""},
                      LineCase{"EmptyObject", "{}", ""},
                      LineCase{"NotificationOfClient", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
                      // Without an id nothing is answered, whatever else is wrong.
                      LineCase{"WrongVersionWithoutId", R"({"jsonrpc":"1.0","method":"ping"})", ""},
                      LineCase{"NoMethodWithoutId", R"({"jsonrpc":"2.0"})", ""},
                      LineCase{"UnknownMethodWithoutId", R"({"jsonrpc":"2.0","method":"nope"})", ""}),
    caseName);

// Anything that is not exactly one JSON object, or holds bad UTF-8 or raw control bytes, gets
// -32700 with a null id. A well-formed object with an id but a bad version or method gets -32600,
// and an unknown method gets -32601. InvalidRequestNullId shows that an id present as null is
// still answered, unlike an absent id.
INSTANTIATE_TEST_SUITE_P(
    Errors, ReplyBytes,
    ::testing::Values(
        LineCase{"Batch",
                 R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
                 kParseError},
        LineCase{"BareString", R"("ping")", kParseError},
        LineCase{"BareNumber", "42", kParseError},
        LineCase{"Null", "null", kParseError},
        LineCase{"Truncated", R"({"jsonrpc":"2.0","id":1,"method":"pi)", kParseError},
        LineCase{"TrailingGarbage", ping("1") + " x", kParseError},
        LineCase{"TwoObjects", ping("1") + ping("2"), kParseError},
        LineCase{"TrailingComma", R"({"jsonrpc":"2.0","id":1,"method":"ping",})", kParseError},
        LineCase{"SingleQuotes", R"({'jsonrpc':'2.0','id':1,'method':'ping'})", kParseError},
        LineCase{"RawControlCharInString", "{\"jsonrpc\":\"2.0\",\"id\":\"a\x01\",\"method\":\"ping\"}", kParseError},
        LineCase{"InvalidUtf8InString", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"x\":\"\xFF\"}}",
                 kParseError},
        LineCase{"OverlongUtf8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"x\":\"\xC0\xAF\"}}",
                 kParseError},
        LineCase{"EncodedSurrogate", "{\"jsonrpc\":\"2.0\",\"id\":\"\xED\xA0\x80\",\"method\":\"ping\"}", kParseError},
        LineCase{"TruncatedUtf8InKey", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"\xE2\x82\":1}", kParseError},
        LineCase{"WrongVersionText", R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
                 errorReply(-32600, "Invalid request", "3")},
        LineCase{"VersionAsNumber", R"({"jsonrpc":2.0,"id":3,"method":"ping"})",
                 errorReply(-32600, "Invalid request", "3")},
        LineCase{"VersionMissing", R"({"id":"r","method":"ping"})", errorReply(-32600, "Invalid request", R"("r")")},
        LineCase{"MethodMissing", R"({"jsonrpc":"2.0","id":4})", errorReply(-32600, "Invalid request", "4")},
        LineCase{"MethodNotString", R"({"jsonrpc":"2.0","id":4,"method":["ping"]})",
                 errorReply(-32600, "Invalid request", "4")},
        LineCase{"InvalidRequestNullId", R"({"jsonrpc":"2.0","id":null})", errorReply(-32600, "Invalid request", "null")},
        LineCase{"CapitalPing", R"({"jsonrpc":"2.0","id":5,"method":"Ping"})",
                 errorReply(-32601, "Method not found", "5")},
        LineCase{"ClientNotificationWithId", R"({"jsonrpc":"2.0","id":5,"method":"notifications/initialized"})",
                 errorReply(-32601, "Method not found", "5")},
        LineCase{"OtherMethod", R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})",
                 errorReply(-32601, "Method not found", "5")},
        LineCase{"MethodWithSpace", R"({"jsonrpc":"2.0","id":5,"method":"ping "})",
                 errorReply(-32601, "Method not found", "5")}),
    caseName);

// Message shared by every tools/call whose params, name or arguments are missing or of the wrong
// type.
const std::string kMissing = "Unknown tool or missing arguments";
// Builds a tools/call request with id 11; an empty `params` leaves the params member out entirely.
std::string toolCall(const std::string& params) {
  return R"({"jsonrpc":"2.0","id":11,"method":"tools/call")" + (params.empty() ? "" : ",\"params\":" + params) + "}";
}

// The cases fix the order of checks: missing or non-object arguments give kMissing even for an
// unknown name (UnknownToolNoArguments), while an unknown name with an object for arguments gives
// "Unknown tool"; tool names are matched case-sensitively.
INSTANTIATE_TEST_SUITE_P(
    ToolCallEnvelope, ReplyBytes,
    ::testing::Values(
        LineCase{"NoParams", toolCall(""), errorReply(-32602, kMissing, "11")},
        LineCase{"ParamsNotObject", toolCall(R"(["capture_event",{}])"), errorReply(-32602, kMissing, "11")},
        LineCase{"NoArguments", toolCall(R"({"name":"capture_event"})"), errorReply(-32602, kMissing, "11")},
        LineCase{"ArgumentsNotObject", toolCall(R"({"name":"submit_review","arguments":[]})"),
                 errorReply(-32602, kMissing, "11")},
        LineCase{"ArgumentsNull", toolCall(R"({"name":"capture_first_message","arguments":null})"),
                 errorReply(-32602, kMissing, "11")},
        LineCase{"NoName", toolCall(R"({"arguments":{}})"), errorReply(-32602, kMissing, "11")},
        LineCase{"NameNotString", toolCall(R"({"name":1,"arguments":{}})"), errorReply(-32602, kMissing, "11")},
        LineCase{"UnknownToolNoArguments", toolCall(R"({"name":"capture_events"})"), errorReply(-32602, kMissing, "11")},
        LineCase{"UnknownTool", toolCall(R"({"name":"capture_events","arguments":{}})"),
                 errorReply(-32602, "Unknown tool", "11")},
        LineCase{"ToolNameCase", toolCall(R"({"name":"Submit_review","arguments":{"request":"a","answer":"b"}})"),
                 errorReply(-32602, "Unknown tool", "11")}),
    caseName);

// ---------------------------------------------------------------------------
// initialize

std::string initializeResult(const std::string& version, const std::string& serverVersion) {
  // Expected initialize result with keys sorted: capabilities, protocolVersion, serverInfo.
  return R"({"capabilities":{"tools":{"listChanged":false}},"protocolVersion":")" + version +
         R"(","serverInfo":{"name":"tavix-mac","version":")" + serverVersion + R"("}})";
}
// Builds an initialize request with id 1; an empty `params` leaves the member out.
std::string initialize(const std::string& params) {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize")" + (params.empty() ? "" : ",\"params\":" + params) + "}";
}

// The four listed protocol versions are echoed exactly. Anything else falls back to the version of
// the Version20251125 case: unknown text, a trailing space, a number, no params, or params that
// are not an object. With the plugin version variable unset, serverInfo.version is "development".
INSTANTIATE_TEST_SUITE_P(
    Initialize, ReplyBytes,
    ::testing::Values(
        LineCase{"Version20241105", initialize(R"({"protocolVersion":"2024-11-05"})"),
                 R"({"id":1,"jsonrpc":"2.0","result":)" + initializeResult("2024-11-05", "development") + "}"},
        LineCase{"Version20250326", initialize(R"({"protocolVersion":"2025-03-26","capabilities":{}})"),
                 R"({"id":1,"jsonrpc":"2.0","result":)" + initializeResult("2025-03-26", "development") + "}"},
        LineCase{"Version20250618",
                 initialize(R"({"protocolVersion":"2025-06-18","clientInfo":{"name":"c","version":"1"}})"),
                 R"({"id":1,"jsonrpc":"2.0","result":)" + initializeResult("2025-06-18", "development") + "}"},
        LineCase{"Version20251125", initialize(R"({"protocolVersion":"2025-11-25"})"),
                 R"({"id":1,"jsonrpc":"2.0","result":)" + initializeResult("2025-11-25", "development") + "}"},
        LineCase{"UnsupportedVersion", initialize(R"({"protocolVersion":"2024-10-07"})"),
                 R"({"id":1,"jsonrpc":"2.0","result":)" + initializeResult("2025-11-25", "development") + "}"},
        LineCase{"VersionWithSpace", initialize(R"({"protocolVersion":"2025-06-18 "})"),
                 R"({"id":1,"jsonrpc":"2.0","result":)" + initializeResult("2025-11-25", "development") + "}"},
        LineCase{"VersionAsNumber", initialize(R"({"protocolVersion":20250618})"),
                 R"({"id":1,"jsonrpc":"2.0","result":)" + initializeResult("2025-11-25", "development") + "}"},
        LineCase{"NoParams", initialize(""),
                 R"({"id":1,"jsonrpc":"2.0","result":)" + initializeResult("2025-11-25", "development") + "}"},
        LineCase{"ParamsNotObject", initialize(R"(["2025-06-18"])"),
                 R"({"id":1,"jsonrpc":"2.0","result":)" + initializeResult("2025-11-25", "development") + "}"}),
    caseName);

TEST(Initialize, ServerVersionComesFromThePluginVersion) {
  struct Case {
    const char* value;  // nullptr: variable unset
    std::string version;
  };
  // A plain value is copied as is, unset gives "development", an empty value stays empty rather
  // than taking the default, and a value holding "/" and non-ASCII bytes comes back with "\/" and
  // the bytes raw.
  for (const Case& c : {Case{"1.4.2", "1.4.2"}, Case{nullptr, "development"}, Case{"", ""},
                        Case{"2.0/beta \xE2\x80\x99", "2.0\\/beta \xE2\x80\x99"}}) {
    // SCOPED_TRACE needs a non-null string, hence the label for the unset case.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // A fresh Receiver for each case, so each run has its own folder and environment.
    Receiver receiver;
    if (c.value) receiver.options.setEnv["TESSARY_PLUGIN_VERSION"] = c.value;
    RunResult result = receiver.run(initialize(R"({"protocolVersion":"2025-06-18"})") + "\n");
    EXPECT_EQ(result.out,
              R"({"id":1,"jsonrpc":"2.0","result":)" + initializeResult("2025-06-18", c.version) + "}\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
  }
}

TEST(Initialize, StampsTheCaptureFolderEachTimeAndOnlyThen) {
  Receiver receiver;
  // A nested path that does not exist yet; reading connection.json below proves that initialize
  // created both levels.
  std::string root = receiver.dir / "nested/Capture";
  // Replaces the root set by the Receiver constructor.
  receiver.options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
  receiver.options.setEnv["TESSARY_PLUGIN_VERSION"] = "1.4.2";

  // Requests that do not touch the store leave the folder uncreated.
  RunResult quiet = receiver.run(ping("1") + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n");
  EXPECT_EQ(quiet.status, 0);
  // Checks the parent rather than root, so even a partial creation of the path counts as touching
  // the folder.
  EXPECT_FALSE(access((receiver.dir / "nested").c_str(), F_OK) == 0) << "the capture folder was touched";

  std::string reply = R"({"id":1,"jsonrpc":"2.0","result":)" + initializeResult("2025-11-25", "1.4.2") + "}\n";
  // Two initialize requests in one process; both replies must be identical.
  RunResult twice = receiver.run(initialize("") + "\n" + initialize("") + "\n");
  EXPECT_EQ(twice.out, reply + reply);
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(twice.err, "");
  // Only two fragments of the record are checked, not the whole file.
  std::string record = readFile(root + "/connection.json");
  EXPECT_NE(record.find(R"("pluginVersion":"1.4.2")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("connectedAt":)"), std::string::npos) << record;
}

TEST(Initialize, UnusableCaptureFolderIsAnErrorAndServingGoesOn) {
  Receiver receiver;
  // A regular file where the folder should be, so the capture folder cannot be created or opened
  // there.
  std::string file = receiver.dir / "not-a-folder";
  writeFile(file, "x");
  receiver.options.setEnv["TESSARY_CAPTURE_ROOT"] = file;
  RunResult result = receiver.run(initialize("") + "\n" + ping("2") + "\n");
  // The failed initialize gets -32603 with its own id, and the ping after it is still answered:
  // the error does not end the process.
  EXPECT_EQ(result.out, errorReply(-32603, kFolderError, "1") + "\n" + pong("2") + "\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // The file in the way is left unchanged.
  EXPECT_EQ(readFile(file), "x");
}

// ---------------------------------------------------------------------------
// tools/list: the reply's result is compared byte for byte with the literal
// catalogue in tests/golden/tools_list.json (keys sorted, "/" escaped).

TEST(ToolsList, RepliesWithTheThreeToolDescriptionsByteForByte) {
  // The golden file holds the expected result value followed by exactly one LF.
  std::string golden = readFile(std::string(TAVIX_GOLDEN_DIR) + "/tools_list.json");
  ASSERT_FALSE(golden.empty());
  ASSERT_EQ(golden.back(), '\n');
  // Drops that LF so the catalogue can be embedded inside the reply object.
  golden.pop_back();
  std::string expected = R"({"id":"t","jsonrpc":"2.0","result":)" + golden + "}\n";
  // Before any initialize, with a cursor that is ignored, and twice in a row:
  // every access describes the same tools.
  std::string request = R"({"jsonrpc":"2.0","id":"t","method":"tools/list","params":{"cursor":"abc"}})";
  // serve starts a fresh receiver, so no initialize comes before these requests.
  std::string out = serve(request + "\n" + request + "\n");
  EXPECT_EQ(out, expected + expected);
  // Checks the escaping rule apart from the golden file: "inputs/results" in a description must
  // appear only in escaped form.
  EXPECT_NE(out.find("inputs\\/results"), std::string::npos);
  EXPECT_EQ(out.find("inputs/results"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Line framing

std::string padded(size_t total, const std::string& id) {
  // For id "1" the head is 57 bytes and the tail 3, so padded(8,000,000, "1") holds 7,999,940 'x'
  // bytes. `total` must exceed head plus tail, or the unsigned subtraction wraps around.
  std::string head = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping","params":{"pad":")";
  std::string tail = "\"}}";
  std::string line = head + std::string(total - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(line.size(), total);
  return line;
}

TEST(Framing, StreamsOfLines) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  const std::string p1 = ping("1"), p2 = ping("2");
  for (const Case& c : {
           // A CR before the LF stays part of the line: it is JSON whitespace in a request, but a
           // line holding only a CR is not empty and gets a parse error. Empty lines are skipped
           // silently, a last line without LF is never handled, and NUL is ordinary content, so
           // the two pings around it form one line that cannot be parsed.
           Case{"one line", p1 + "\n", pong("1") + "\n"},
           Case{"several in one write, in order", p1 + "\n" + p2 + "\n" + ping("3") + "\n",
                pong("1") + "\n" + pong("2") + "\n" + pong("3") + "\n"},
           Case{"CR LF", p1 + "\r\n" + p2 + "\r\n", pong("1") + "\n" + pong("2") + "\n"},
           Case{"a lone CR is a line", "\r\n" + p2 + "\n", kParseError + "\n" + pong("2") + "\n"},
           Case{"only LFs", "\n\n\n", ""},
           Case{"empty lines between", "\n" + p1 + "\n\n\n" + p2 + "\n\n", pong("1") + "\n" + pong("2") + "\n"},
           Case{"last line without LF", p1 + "\n" + p2, pong("1") + "\n"},
           Case{"only a line without LF", p1, ""},
           Case{"bad line between good ones", p1 + "\n{\n" + p2 + "\n", pong("1") + "\n" + kParseError + "\n" + pong("2") + "\n"},
           Case{"NUL byte is not a terminator", p1 + std::string(1, '\0') + p2 + "\n", kParseError + "\n"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve(c.input), c.output);
  }
}

TEST(Framing, ManyPipelinedRequestsAnsweredInOrder) {
  std::string input, expected;
  // 2000 pings with 20 silent notifications among them; replies must come in request order, with
  // none for the notifications.
  for (int i = 1; i <= 2000; ++i) {
    input += ping(std::to_string(i)) + "\n";
    expected += pong(std::to_string(i)) + "\n";
    if (i % 100 == 0) {
      input += R"({"jsonrpc":"2.0","method":"ping"})" "\n";  // notifications interleaved, silent
    }
  }
  EXPECT_EQ(serve(input), expected);
}

TEST(Framing, LineLimitIsEightMillionBytes) {
  // The limit counts a line's bytes without its LF but with any CR, as the second case shows: the
  // limit line plus its CR is dropped.
  const size_t limit = 8'000'000;
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  const std::string atLimit = padded(limit, "1");
  const std::string overLimit = padded(limit + 1, "1");
  for (const Case& c : {
           // A line over the limit is discarded up to its LF with no reply, not even a parse
           // error, and the next line is read normally. An overlong last line without LF is
           // dropped the same way.
           Case{"exactly the limit is handled", atLimit + "\n" + ping("2") + "\n", pong("1") + "\n" + pong("2") + "\n"},
           Case{"with its CR, over the limit", atLimit + "\r\n" + ping("2") + "\n", pong("2") + "\n"},
           Case{"one byte more is dropped silently", overLimit + "\n" + ping("2") + "\n", pong("2") + "\n"},
           Case{"far over the limit", padded(3 * limit, "1") + "\n" + ping("2") + "\n", pong("2") + "\n"},
           Case{"dropped line at the end of input", ping("0") + "\n" + overLimit, pong("0") + "\n"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve(c.input), c.output);
  }
}

class Live : public ::testing::Test {
 protected:
  Receiver receiver;
  // Declared after receiver, and members are built in declaration order, so the child starts from
  // receiver.options once the constructor has set them.
  ChildProcess child{receiver.options};
  // Nothing arrives on standard output for a while.
  void expectSilence() { EXPECT_EQ(child.readLines(1, 150ms), ""); }
};

TEST_F(Live, RequestSplitOverSeveralWritesIsAnsweredAtItsLineFeed) {
  const std::string request = ping(R"("split")");
  // Writes of 5, 20 and then the remaining bytes; no reply may appear before the LF arrives.
  child.write(request.substr(0, 5));
  expectSilence();
  child.write(request.substr(5, 20));
  expectSilence();
  child.write(request.substr(25));
  expectSilence();
  child.write("\n");
  EXPECT_EQ(child.readLines(1), pong(R"("split")") + "\n");

  // The next request's first part may come in the same write as the LF.
  child.write(request + "\n" + ping("2").substr(0, 10));
  // Only the complete request is answered; the first 10 bytes of ping("2") stay buffered as the
  // start of the next line.
  EXPECT_EQ(child.readLines(1), pong(R"("split")") + "\n");
  expectSilence();
  // The CR is sent apart from its LF, so a CR alone must not end the line.
  child.write(ping("2").substr(10) + "\r");
  expectSilence();
  child.write("\n");
  EXPECT_EQ(child.readLines(1), pong("2") + "\n");

  // Closing input is the normal end: exit 0 and nothing more on either stream.
  child.closeInput();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.readAll(), "");
  EXPECT_EQ(child.readError(), "");
}

TEST_F(Live, OverlongLineSentInPiecesIsSkippedUpToItsLineFeed) {
  const std::string piece(1'000'000, 'y');
  child.write(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":")");
  // The head plus nine pieces of 1,000,000 bytes push the line past the 8,000,000-byte limit
  // before its LF arrives; the receiver must keep discarding until that LF and then carry on.
  for (int i = 0; i < 9; ++i) child.write(piece);
  child.write(R"("})");
  expectSilence();
  child.write("\n" + ping("2") + "\n");
  EXPECT_EQ(child.readLines(1), pong("2") + "\n");
  child.closeInput();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.readError(), "");
}

// ---------------------------------------------------------------------------
// Exit statuses

struct RawChild {
  // `ended` becomes true only when waitFor reaps the child before its deadline.
  pid_t pid = -1;
  int status = 0;
  bool ended = false;
  // Waits up to `limit`; false if the child is still running (it is then killed).
  bool waitFor(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Polls with WNOHANG every 2 ms so the deadline can be enforced; a successful waitpid fills
      // `status`.
      if (waitpid(pid, &status, WNOHANG) == pid) return ended = true;
      std::this_thread::sleep_for(2ms);
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }
};

// Reads only what is already readable: poll with a zero timeout stops as soon as no data is
// pending, and a read of 0 stops at end of file. Meant for use after the child has exited.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Starts the binary with the given argument vector on the given descriptors,
// SIGPIPE at its default action as a shell would leave it.
pid_t spawn(const std::vector<const char*>& args, int in, int out, int err, const std::string& root) {
  // The child's whole environment is this one entry, so the plugin version variable is absent.
  std::string rootEntry = "TESSARY_CAPTURE_ROOT=" + root;
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  char* envp[] = {rootEntry.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    // In the child the given descriptors become 0, 1 and 2; dup2 clears close-on-exec on the
    // copies, while the pipes' original descriptors close at exec.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Resets SIGPIPE and the signal mask, which fork and exec would otherwise pass on from the
    // test process; a write to a closed pipe then raises SIGPIPE unless the receiver handles it
    // itself.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(TAVIX_CAPTURE_BIN, argv.data(), envp);
    // 127 marks a failed execve; _exit keeps the child from running the test process's exit
    // handlers or flushing its buffers.
    _exit(127);
  }
  return pid;
}

// Owns both ends; each close sets the descriptor to -1, so a second close, including the
// destructor's, does nothing.
struct Pipe {
  int fd[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of the exec'd receiver except where spawn copies them onto 0, 1
  // and 2.
  Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() { closeRead(), closeWrite(); }
  void closeRead() {
    if (fd[0] >= 0) close(fd[0]);
    fd[0] = -1;
  }
  void closeWrite() {
    if (fd[1] >= 0) close(fd[1]);
    fd[1] = -1;
  }
};

TEST(ExitStatus, WithoutAnyArgumentStopsBeforeReadingInput) {
  TempDir dir;
  Pipe in, out, err;
  const std::string request = ping("1") + "\n";
  // The request is in the pipe before the child starts, so any read of input would consume it.
  ASSERT_EQ(write(in.fd[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // An empty argument vector (the kernel may supply an empty program name in its place).
  RawChild child{spawn({}, in.fd[0], out.fd[1], err.fd[1], dir.path())};
  // After these closes only the child holds the write ends of its output pipes.
  out.closeWrite();
  err.closeWrite();
  ASSERT_TRUE(child.waitFor(10s)) << "still running with its input open";
  ASSERT_TRUE(WIFEXITED(child.status)) << "ended by signal " << WTERMSIG(child.status);
  EXPECT_NE(WEXITSTATUS(child.status), 0);
  EXPECT_EQ(drain(out.fd[0]), "");
  // The request is still in the pipe: the process never read it.
  EXPECT_EQ(drain(in.fd[0]), request);
}

TEST(ExitStatus, FailedReplyWriteEndsWithOneDiagnosticLineNotBySignal) {
  TempDir dir;
  Pipe in, out, err;
  // With the only read end closed before the spawn, every write to the child's standard output
  // fails, and with SIGPIPE at its default that write raises the signal.
  out.closeRead();  // nobody will ever read the replies
  RawChild child{spawn({TAVIX_CAPTURE_BIN}, in.fd[0], out.fd[1], err.fd[1], dir.path())};
  // The write end of input stays open, so input never reaches end of file.
  in.closeRead();
  out.closeWrite();
  err.closeWrite();
  const std::string request = ping("1") + "\n";
  ASSERT_EQ(write(in.fd[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Input stays open: the process must end because of the failed write alone.
  ASSERT_TRUE(child.waitFor(10s)) << "still running after its reply could not be written";
  // A death by SIGPIPE would show here: the receiver must notice the failed write and exit on its
  // own.
  ASSERT_FALSE(WIFSIGNALED(child.status)) << "killed by signal " << WTERMSIG(child.status);
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_NE(WEXITSTATUS(child.status), 0);
  std::string diagnostic = drain(err.fd[0]);
  ASSERT_GT(diagnostic.size(), 1u);
  // The diagnostic is exactly one line: its only LF is its last byte.
  EXPECT_EQ(diagnostic.find('\n'), diagnostic.size() - 1) << diagnostic;
}

TEST(ExitStatus, EndOfInputEndsWithZeroAndNoDiagnostics) {
  Receiver receiver;
  // Empty input is read straight to end of file, with no line to answer.
  RunResult empty = receiver.run("");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");
}

}  // namespace
}  // namespace tavix::testing
