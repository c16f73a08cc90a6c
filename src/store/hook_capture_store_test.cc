/*
 * Tests HookCaptureStore against real folders made under a TempDir, covering the folder's
 * preparation and modes, the cross-process capture lock, the bounded record reader and the
 * owner-only writer, the recording of event lines and of connection.json, the cutting of texts
 * once an event file has passed the size limit, and the handshake. The Capture fixture switches
 * capture on through the store's own setEnabled, so each recording test starts from a real policy
 * and generation. FaultPlan objects make one chosen file call fail, to check which file a failure
 * message names.
 */
#include "store/hook_capture_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "capture_folder.h"
#include "digest/capture_digest.h"
#include "file_checks.h"
#include "platform/errors.h"
#include "platform/fault_injection.h"
#include "platform/files.h"
#include "json/json.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::lines;
using testing::modeOf;
using testing::present;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The ReviewError text that requireRegular is documented to throw; tests compare it exactly, so a
// change of wording in the store must be made here too.
const std::string kUnexpectedType = "Tavix\u2019s capture folder contains an unexpected file type.";
// The ReviewError text for a record above kRecordReadLimit (4,000,000 bytes).
const std::string kTooLarge = "A capture file is too large to read.";
// Has a long fractional part, so a comparison of the stored "at" with kNow shows that the time is
// written without losing digits.
constexpr double kNow = 760'000'000.123456789;

// The ReviewError text of a call, or "" when it throws none.
std::string reviewMessage(auto&& call) {
  // Only ReviewError is caught: a PosixError or JsonError escapes and fails the test, so a case
  // that expects kUnexpectedType also proves that no other kind of failure came first.
  try {
    call();
  } catch (const ReviewError& error) {
    return error.message();
  }
  return "";
}

// Members are pushed in the order given, so tests that compare written bytes see the keys in that
// order.
json::Value args(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object object;
  for (const auto& [key, value] : members) object.push_back({key, value});
  return json::Value::object(std::move(object));
}

json::Value str(std::string s) { return json::Value::string(std::move(s)); }

// A capture folder with capture switched on by the store itself.
struct Capture : testing::CaptureFolder {
  // The generation that the constructor's setEnabled made, compared with the "generation" of each
  // event line.
  std::string generation;

  Capture() {
    // keepingGeneration is false, so a new generation is made even if a policy were already there;
    // enabledAt is 1000.
    store.setEnabled(true, 1000, false);
    generation = store.policy()->generation;
  }
  // Parses the file directly rather than going through connection(), so a test sees what is on
  // disk, such as a key that is left out rather than written as null.
  json::Value connectionFile() const { return json::parse(readFile(root + "/connection.json")); }
};

// ---- The folder, its preparation and the lock ----

TEST(CaptureFolder, FirstLockedOperationCreatesTheOwnerOnlyTree) {
  TempDir dir;
  // With umask 0 the modes checked below come only from the modes the store sets itself, not from
  // the process's default mask; the old mask is restored after the operation.
  mode_t old = ::umask(0);
  // ".." and "." are removed from the path without looking at the disk, so "a/b/../Capture/."
  // becomes "a/Capture" although neither "a" nor "b" exists.
  HookCaptureStore store(dir / "a/b/../Capture/.");
  EXPECT_EQ(store.root(), dir / "a/Capture");
  EXPECT_FALSE(present(store.root()));  // construction touches nothing
  // The first locked operation prepares the folder, creating the missing parent "a" as well as the
  // capture folder and its two sub-folders.
  store.markConnected(std::nullopt, kNow);
  ::umask(old);
  EXPECT_EQ(modeOf(store.root()), 0700u);
  EXPECT_EQ(modeOf(store.root() + "/events"), 0700u);
  EXPECT_EQ(modeOf(store.root() + "/sessions"), 0700u);
  EXPECT_EQ(modeOf(store.root() + "/capture.lock"), 0600u);
  EXPECT_EQ(modeOf(store.root() + "/connection.json"), 0600u);
  EXPECT_EQ(readFile(store.root() + "/capture.lock"), "");
}

TEST(CaptureFolder, PreparationRestoresOwnerOnlyModesAndRemovesTurns) {
  TempDir dir;
  HookCaptureStore store(dir.path());
  // The first preparation creates the tree; the modes are then loosened and a nested "turns"
  // added, so the second preparation must put the modes back to 0700 and remove "turns" with
  // everything in it.
  store.prepare();
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "events").c_str(), 0777);
  ::mkdir((dir / "turns").c_str(), 0700);
  ::mkdir((dir / "turns/deep").c_str(), 0700);
  writeFile(dir / "turns/deep/file", "x");
  store.prepare();
  EXPECT_EQ(modeOf(dir.path()), 0700u);
  EXPECT_EQ(modeOf(dir / "events"), 0700u);
  EXPECT_FALSE(present(dir / "turns"));
}

TEST(CaptureFolder, ASymlinkedRootIsRefusedAndNothingInItsTargetIsTouched) {
  TempDir dir;
  ::mkdir((dir / "real").c_str(), 0755);
  ::mkdir((dir / "real/turns").c_str(), 0700);
  writeFile(dir / "real/turns/keep", "k");
  ::symlink("real", (dir / "Capture").c_str());
  HookCaptureStore store(dir / "Capture");
  // The link at the root is refused rather than followed, and before any step of preparation: the
  // lines below check that the target keeps its "turns", gets no lock or events folder, and keeps
  // its 0755 mode.
  EXPECT_EQ(reviewMessage([&] { store.markConnected(std::nullopt, kNow); }), kUnexpectedType);
  EXPECT_EQ(readFile(dir / "real/turns/keep"), "k");
  EXPECT_FALSE(present(dir / "real/capture.lock"));
  EXPECT_FALSE(present(dir / "real/events"));
  EXPECT_EQ(modeOf(dir / "real"), 0755u);
}

TEST(CaptureFolder, WrongTypesInTheTreeStopPreparation) {
  struct Case {
    const char* name;
    void (*make)(const std::string& root);
  };
  // Captureless lambdas convert to Case::make's plain function pointer; each builds one wrong type
  // at a name that preparation expects to be a folder.
  const Case cases[] = {
      {"root is a file", [](const std::string& root) { writeFile(root, "x"); }},
      {"events is a file",
       [](const std::string& root) {
         ::mkdir(root.c_str(), 0700);
         writeFile(root + "/events", "x");
       }},
      {"sessions is a link to a folder",
       [](const std::string& root) {
         ::mkdir(root.c_str(), 0700);
         ::symlink("events", (root + "/sessions").c_str());
       }},
      {"events is a FIFO",
       [](const std::string& root) {
         ::mkdir(root.c_str(), 0700);
         ::mkfifo((root + "/events").c_str(), 0600);
       }},
  };
  for (const Case& c : cases) {
    // A fresh TempDir for each case keeps one case's leftovers out of the next.
    TempDir dir;
    const std::string root = dir / "Capture";
    c.make(root);
    HookCaptureStore store(root);
    EXPECT_EQ(reviewMessage([&] { store.prepare(); }), kUnexpectedType) << c.name;
    // With no capture.lock present, preparation stopped before the lock file was made.
    EXPECT_FALSE(present(root + "/capture.lock")) << c.name;
  }
}

TEST(CaptureFolder, ALockFileThatIsASymlinkFailsWithELOOPAndItsTargetStays) {
  TempDir dir;
  HookCaptureStore store(dir / "Capture");
  store.prepare();
  writeFile(dir / "target", "untouched");
  ::chmod((dir / "target").c_str(), 0644);
  ::symlink((dir / "target").c_str(), (dir / "Capture/capture.lock").c_str());
  // Opening the lock file must not follow the link, so the open fails with ELOOP as a PosixError;
  // the target's bytes and 0644 mode stay, and the body that would write connection.json never
  // runs.
  try {
    store.markConnected(std::nullopt, kNow);
    FAIL() << "no error";
  } catch (const PosixError& error) {
    EXPECT_EQ(error.code(), ELOOP);
  }
  EXPECT_EQ(readFile(dir / "target"), "untouched");
  EXPECT_EQ(modeOf(dir / "target"), 0644u);
  EXPECT_FALSE(present(dir / "Capture/connection.json"));
}

TEST(CaptureFolder, ALockedOperationWaitsForAnotherProcessHoldingTheLock) {
  // A child process takes the lock and appends a marker line late; if record did not wait for the
  // lock, its own line would come before the marker.
  Capture capture;
  const std::string marker = "{\"holder\":true}\n";
  const std::string eventFile = capture.eventFile("s");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds the lock, then writes its own line late: a recording that did not
    // wait would come before it.
    int fd = ::open((capture.root + "/capture.lock").c_str(), O_RDWR);
    // The child leaves with _exit, so it runs none of the test framework's exit code; the parent's
    // status check below turns a failure here into a failed test.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "L", 1);
    ::usleep(300'000);
    int out = ::open(eventFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    (void)!::write(out, marker.data(), marker.size());
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  // Blocks until the child has written to the pipe, which it does only once it holds the lock, so
  // record starts while the lock is taken.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  HookReceipt receipt = capture.store.record(CaptureTool::event, "s", args({{"n", str("1")}}), kNow);
  int status;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(receipt.saved);
  std::vector<std::string> written = lines(readFile(eventFile));
  // Exactly two lines in this order: the marker first, then the event, which shows that record
  // waited for the child to let go.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0] + "\n", marker);
  EXPECT_EQ(json::parse(written[1]).find("arguments")->findString("n")->c_str(), std::string("1"));
}

// ---- The bounded record reader and the owner-only writer ----

TEST(Records, ReadRefusesLinksAndOtherTypesButADanglingLinkIsNoRecord) {
  TempDir dir;
  HookCaptureStore store(dir.path());
  writeFile(dir / "valid.json", R"({"enabled":true,"generation":"g","enabledAt":1})");
  ::symlink("valid.json", (dir / "link.json").c_str());
  ::symlink("missing.json", (dir / "dangling.json").c_str());
  ::mkdir((dir / "folder.json").c_str(), 0700);

  // A regular file decodes; a missing file, a dangling link and a file whose folder is missing all
  // give nothing rather than an error.
  EXPECT_TRUE(store.read<CapturePolicy>(dir / "valid.json"));
  EXPECT_FALSE(store.read<CapturePolicy>(dir / "missing.json"));
  EXPECT_FALSE(store.read<CapturePolicy>(dir / "dangling.json"));
  EXPECT_FALSE(store.read<CapturePolicy>(dir / "no-folder/x.json"));
  // A link to a valid record and a folder are both refused with kUnexpectedType instead of being
  // read or treated as absent.
  EXPECT_EQ(reviewMessage([&] { store.read<CapturePolicy>(dir / "link.json"); }), kUnexpectedType);
  EXPECT_EQ(reviewMessage([&] { store.read<CapturePolicy>(dir / "folder.json"); }), kUnexpectedType);
}

TEST(Records, ReadLimitIsFourMillionBytes) {
  TempDir dir;
  HookCaptureStore store(dir.path());
  std::string record = R"({"enabled":true,"generation":"g","enabledAt":1})";
  // Padding with spaces, which JSON allows after the value, gives a valid record of exactly
  // 4,000,000 bytes, which is read, while 4,000,001 bytes fails with kTooLarge.
  writeFile(dir / "exact.json", record + std::string(4'000'000 - record.size(), ' '));
  writeFile(dir / "over.json", record + std::string(4'000'001 - record.size(), ' '));
  ASSERT_TRUE(store.read<CapturePolicy>(dir / "exact.json"));
  EXPECT_EQ(store.read<CapturePolicy>(dir / "exact.json")->generation, "g");
  EXPECT_EQ(reviewMessage([&] { store.read<CapturePolicy>(dir / "over.json"); }), kTooLarge);
}

TEST(Records, UndecodableRecordIsAnErrorForRead) {
  TempDir dir;
  HookCaptureStore store(dir.path());
  // Each file fails in a different way: cut-off JSON, a missing member, a member of the wrong type
  // and an array instead of an object; each must throw JsonError, not answer nothing.
  const std::pair<const char*, const char*> files[] = {
      {"not-json.json", "{\"enabled\":"},
      {"no-enabledAt.json", R"({"enabled":true,"generation":"g"})"},
      {"wrong-type.json", R"({"enabled":"yes","generation":"g","enabledAt":1})"},
      {"array.json", "[]"},
  };
  for (const auto& [name, bytes] : files) {
    writeFile(dir / name, bytes);
    EXPECT_THROW(store.read<CapturePolicy>(dir / name), JsonError) << name;
  }
}

TEST(Records, WriteIsCompactOwnerOnlyAndRefusesToWriteThroughALink) {
  TempDir dir;
  HookCaptureStore store(dir.path());
  // An existing file with mode 0644 shows that its replacement ends up at 0600.
  writeFile(dir / "connection.json", "{}");
  ::chmod((dir / "connection.json").c_str(), 0644);
  CaptureConnection connection = CaptureConnection::startingAt(12.5);
  connection.lastEvent = "a/b";
  store.write(connection, dir / "connection.json");
  // Compact, with "/" not escaped, and lastEventAt, which is not set, left out altogether.
  EXPECT_EQ(readFile(dir / "connection.json"), R"({"connectedAt":12.5,"lastEvent":"a/b"})");
  EXPECT_EQ(modeOf(dir / "connection.json"), 0600u);

  writeFile(dir / "target.json", "keep");
  ::symlink("target.json", (dir / "link.json").c_str());
  // Writing over a link is refused and the link's target keeps its bytes.
  EXPECT_EQ(reviewMessage([&] { store.write(connection, dir / "link.json"); }), kUnexpectedType);
  EXPECT_EQ(readFile(dir / "target.json"), "keep");

  // No temporary file stays beside the records.
  for (const auto& entry : files::listDirectory(dir.path(), false)) EXPECT_NE(entry.name.front(), '.') << entry.name;
}

// ---- Recording ----

TEST(Recording, NothingIsWrittenWithoutAnEnabledPolicy) {
  TempDir dir;
  HookCaptureStore store(dir.path());
  // Nothing is saved without a policy, yet the lock file and the events folder exist, so
  // preparation runs before the policy is looked at.
  EXPECT_FALSE(store.record(CaptureTool::event, "s", args({{"hook_event_name", str("PostToolUse")}}), kNow).saved);
  EXPECT_TRUE(present(dir / "capture.lock"));
  EXPECT_TRUE(present(dir / "events"));
  // A policy that says capture is off is written; recording then still saves nothing.
  store.setEnabled(false, 5, false);
  EXPECT_FALSE(store.record(CaptureTool::review, "chat:x", args({}), kNow).saved);
  EXPECT_FALSE(present(dir / "connection.json"));
  // rmdir succeeds only on an empty folder, which proves that no event file was made.
  EXPECT_EQ(::rmdir((dir / "events").c_str()), 0);  // still empty
}

TEST(Recording, AnUnreadablePolicyFailsTheRecording) {
  TempDir dir;
  HookCaptureStore store(dir.path());
  store.prepare();
  // A policy missing its generation and enabledAt does not decode; the JsonError reaches the
  // caller and connection.json is never written.
  writeFile(dir / "policy.json", "{\"enabled\":true}");
  EXPECT_THROW(store.record(CaptureTool::event, "s", args({}), kNow), JsonError);
  EXPECT_FALSE(present(dir / "connection.json"));
}

TEST(Recording, TheApprovalProbeIsNotStoredButTheSameKeyForAReviewIs) {
  Capture capture;
  // An event for the session "approval-check" is not stored, while a review with the same key is,
  // with one line in its event file.
  EXPECT_FALSE(capture.store.record(CaptureTool::event, "approval-check", args({}), kNow).saved);
  EXPECT_FALSE(present(capture.eventFile("approval-check")));
  EXPECT_TRUE(capture.store.record(CaptureTool::review, "approval-check", args({}), kNow).saved);
  EXPECT_EQ(capture.eventLines("approval-check").size(), 1u);
}

TEST(Recording, AnEventLineHoldsTheTimeGenerationToolAndArgumentsUnchanged) {
  Capture capture;
  // Holds a number written as 1.50, a nested array and an escaped character, so the test can show
  // that the arguments are stored as received.
  const std::string raw = R"({"hook_event_name":"PostToolUse","path":"/a/b","n":1.50,"deep":{"x":[1,"\u00e9"]}})";
  json::Value arguments = json::parse(raw);
  HookReceipt receipt = capture.store.record(CaptureTool::event, "Session-1", arguments, kNow);
  EXPECT_TRUE(receipt.saved);
  EXPECT_FALSE(receipt.instruction);
  capture.store.record(CaptureTool::event, "Session-1", args({{"n", str("second")}}), kNow + 1);
  // The key differs from "Session-1" only in case, so it has a different digest and its own event
  // file.
  capture.store.record(CaptureTool::event, "session-1", args({}), kNow);

  const std::string digest = CaptureDigest::string("Session-1");
  EXPECT_EQ(digest.size(), 64u);
  const std::string text = readFile(capture.root + "/events/" + digest + ".jsonl");
  std::vector<std::string> written = lines(text);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(text.back(), '\n');
  // Compact, "/" not escaped, numbers as received.
  EXPECT_NE(written[0].find(R"("arguments":{"hook_event_name":"PostToolUse","path":"/a/b","n":1.50,)"),
            std::string::npos);
  json::Value event = json::parse(written[0]);
  // Four members only: at, generation, tool and arguments, with no "truncated" member for a file
  // below the limit.
  ASSERT_EQ(event.asObject().size(), 4u);
  EXPECT_EQ(*event.find("at")->asDouble(), kNow);
  EXPECT_EQ(*event.findString("generation"), capture.generation);
  EXPECT_EQ(*event.findString("tool"), "capture_event");
  EXPECT_EQ(*event.find("arguments"), arguments);
  EXPECT_EQ(capture.eventLines("session-1").size(), 1u);  // another key, another file
}

TEST(Recording, TheConnectionRecordFollowsEachTool) {
  Capture capture;
  struct Step {
    CaptureTool tool;
    json::Value arguments;
    std::optional<std::string> lastEvent;
  };
  // A firstMessage call keeps the previous lastEvent, a review sets "ChatReview", an unknown event
  // name is kept as it is, and a name that is not a string, or no name at all, leaves lastEvent
  // empty.
  const Step steps[] = {
      {CaptureTool::event, args({{"hook_event_name", str("Stop")}}), "Stop"},
      {CaptureTool::firstMessage, args({{"hook_event_name", str("ignored")}}), "Stop"},
      {CaptureTool::review, args({{"hook_event_name", str("ignored")}}), "ChatReview"},
      {CaptureTool::event, args({{"hook_event_name", str("SomethingNew")}}), "SomethingNew"},
      {CaptureTool::event, args({{"hook_event_name", json::Value::number(int64_t{3})}}), std::nullopt},
      {CaptureTool::event, args({{"hook_event_name", str("PostToolUse")}}), "PostToolUse"},
      {CaptureTool::event, args({}), std::nullopt},
  };
  double now = kNow;
  for (const Step& step : steps) {
    // Each step is 1.25 seconds after the last, so lastEventAt tells the steps apart, while
    // connectedAt stays at the first step's time.
    now += 1.25;
    ASSERT_TRUE(capture.store.record(step.tool, "s", step.arguments, now).saved);
    CaptureConnection connection = *capture.store.connection();
    EXPECT_EQ(connection.connectedAt, kNow + 1.25) << toolName(step.tool);  // made by the first event, kept after
    EXPECT_EQ(connection.lastEventAt, now) << toolName(step.tool);
    EXPECT_EQ(connection.lastEvent, step.lastEvent) << toolName(step.tool);
    // An absent kind is left out of the file, never written as null.
    EXPECT_EQ(capture.connectionFile().find("lastEvent") != nullptr, step.lastEvent.has_value()) << toolName(step.tool);
  }
}

TEST(Recording, AnUnreadableConnectionRecordIsReplaced) {
  // Not JSON, a record without connectedAt and a connectedAt of the wrong type: three ways a
  // connection record can fail to decode.
  for (const char* bytes : {"not json", "{\"lastEvent\":\"Stop\"}", "{\"connectedAt\":\"soon\"}"}) {
    Capture capture;
    writeFile(capture.root + "/connection.json", bytes);
    // markConnected does not repair the record and throws; a recording afterwards replaces it with
    // a new one made at kNow, owner-only.
    EXPECT_THROW(capture.store.markConnected(std::nullopt, 1), std::exception) << bytes;  // not repaired here
    ASSERT_TRUE(capture.store.record(CaptureTool::event, "s", args({}), kNow).saved);
    CaptureConnection connection = *capture.store.connection();
    EXPECT_EQ(connection.connectedAt, kNow);
    EXPECT_EQ(connection.lastEventAt, kNow);
    EXPECT_EQ(modeOf(capture.root + "/connection.json"), 0600u);
  }
}

TEST(Recording, AnEventFileThatIsNotARegularFileFailsAndLeavesTheConnectionAlone) {
  Capture capture;
  // The handshake is stamped first, so that the test can check connection.json is left byte for
  // byte as it was after the failures below.
  capture.store.markConnected("1.0", 5);
  const std::string before = readFile(capture.root + "/connection.json");
  writeFile(capture.dir / "elsewhere", "target\n");
  ::symlink((capture.dir / "elsewhere").c_str(), capture.eventFile("linked").c_str());
  ::mkdir(capture.eventFile("folder").c_str(), 0700);
  ::symlink((capture.dir / "missing").c_str(), capture.eventFile("dangling").c_str());
  // An event file that is a link, a folder or a dangling link is refused; the link's target stays
  // as it was, and the dangling link's target is never created.
  for (const char* session : {"linked", "folder", "dangling"}) {
    EXPECT_EQ(reviewMessage([&] { capture.store.record(CaptureTool::event, session, args({}), kNow); }),
              kUnexpectedType)
        << session;
  }
  EXPECT_EQ(readFile(capture.dir / "elsewhere"), "target\n");
  EXPECT_FALSE(present(capture.dir / "missing"));
  EXPECT_EQ(readFile(capture.root + "/connection.json"), before);
}

TEST(Recording, AnEventAfterATornLineStartsOnALineOfItsOwn) {
  Capture capture;
  capture.store.prepare();
  // The file ends in half a line; the new event must start on a line of its own and leave the torn
  // text as it is.
  writeFile(capture.eventFile("s"), "{\"whole\":1}\n{\"torn\":");
  capture.store.record(CaptureTool::event, "s", args({{"n", str("after")}}), kNow);
  std::vector<std::string> written = lines(readFile(capture.eventFile("s")));
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1], "{\"torn\":");
  EXPECT_EQ(*json::parse(written[2]).find("arguments")->findString("n"), "after");
}

// The event line is composed in place: its head (time, generation, tool)
// written in front of the arguments, whatever the generation's length and
// escapes, after a torn line too. The bytes are those of the line written
// member by member with the JSON writer.
TEST(Recording, AnEventLineIsExactlyItsMembersWrittenInOrder) {
  // A plain generation, one full of characters that need escaping, one longer than the room kept
  // for the line's head, and an empty one.
  const std::string generations[] = {
      "00000000-0000-4000-8000-000000000000",
      "quote \" slash / back \\ tab \t nul \x01 \xc3\xa9",
      std::string(300, 'g'),  // longer than the room kept for a head
      "",
  };
  const json::Value arguments =
      json::parse(R"({"hook_event_name":"PostToolUse","path":"/a/b","n":1.50,"text":"\u00e9\n"})");
  for (const std::string& generation : generations) {
    for (const bool torn : {false, true}) {
      Capture capture;
      std::string policy = "{\"enabled\":true,\"generation\":";
      json::writeString(generation, policy, false);
      policy += ",\"enabledAt\":0}";
      // Written directly rather than with setEnabled, so that each chosen generation, escapes
      // included, is the one recorded.
      writeFile(capture.root + "/policy.json", policy);
      const std::string before = torn ? "{\"torn\":" : "";
      if (torn) writeFile(capture.eventFile("s"), before);
      ASSERT_TRUE(capture.store.record(CaptureTool::event, "s", arguments, kNow).saved);
      // Builds the expected line member by member: after a torn line a line feed comes first, then
      // at, generation, tool and the arguments as written by json::toString.
      std::string expected = before + (torn ? "\n" : "") + "{\"at\":";
      char time[32];
      // std::to_chars without a precision gives the shortest text that reads back as the same
      // double.
      expected.append(time, std::to_chars(time, time + sizeof time, kNow).ptr);
      expected += ",\"generation\":";
      json::writeString(generation, expected, false);
      expected += ",\"tool\":\"capture_event\",\"arguments\":" + json::toString(arguments) + "}\n";
      EXPECT_EQ(readFile(capture.eventFile("s")), expected) << generation << (torn ? " torn" : "");
    }
  }
}

// A store failure names the file it concerns: the policy's read (after the
// capture folder's listing), the event line's write, and the policy's
// replacement, each failed once.
TEST(Recording, FailuresNameTheFileThatFailed) {
  // Fails the first matching call after `skipped` matching ones have run, with EIO, and only once;
  // it installs itself for its whole lifetime, so each block below limits the fault to one
  // operation.
  class FirstOf : public files::FaultPlan {
   public:
    explicit FirstOf(files::Call call, int skipped = 0) : call_(call), skipped_(skipped) { files::setFaultPlan(this); }
    ~FirstOf() override { files::setFaultPlan(nullptr); }
    int before(files::Call call) override {
      if (call != call_ || failed_) return files::kRunCall;
      if (skipped_-- > 0) return files::kRunCall;
      failed_ = true;
      return EIO;
    }

   private:
    files::Call call_;
    int skipped_;
    bool failed_ = false;
  };
  // Answers the what() text of a PosixError or FileWriteError; any other exception escapes and
  // fails the test.
  auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const PosixError& error) {
      return error.what();
    } catch (const FileWriteError& error) {
      return error.what();
    }
    return "no error";
  };
  Capture capture;
  const json::Value arguments = args({{"hook_event_name", str("PostToolUse")}});
  const std::string io = std::string(": ") + std::strerror(EIO);
  {
    // The listing of the capture folder reads twice: its entries, then the end.
    FirstOf fault(files::Call::Read, 2);
    // With the two reads of the listing let through, the third read is the policy's, and its
    // message names policy.json and the EIO text.
    EXPECT_EQ(message([&] { capture.store.record(CaptureTool::event, "s", arguments, kNow); }),
              "read " + capture.root + "/policy.json" + io);
  }
  {
    // A new event file is made whole with its first line.
    FirstOf fault(files::Call::Write);
    // A new event file is written whole with its first line, so a failed write gives
    // FileWriteError "couldn't write", and the next check finds no partial file.
    EXPECT_EQ(message([&] { capture.store.record(CaptureTool::event, "s", arguments, kNow); }),
              "couldn't write " + capture.eventFile("s"));
  }
  EXPECT_FALSE(present(capture.eventFile("s")));
  // Once this recording has made the event file, a later write is an append, whose failure is a
  // PosixError with the EIO text, leaving the file with its one line.
  capture.store.record(CaptureTool::event, "s", arguments, kNow);
  {
    FirstOf fault(files::Call::Write);
    EXPECT_EQ(message([&] { capture.store.record(CaptureTool::event, "s", arguments, kNow); }),
              "write " + capture.eventFile("s") + io);
  }
  EXPECT_EQ(capture.eventLines("s").size(), 1u);
  {
    FirstOf fault(files::Call::Rename);
    // A failed rename means the new policy never replaces the old one: the error names policy.json
    // and the generation stays as it was.
    EXPECT_EQ(message([&] { capture.store.setEnabled(true, kNow, false); }),
              "couldn't write " + capture.root + "/policy.json");
  }
  EXPECT_EQ(capture.store.policy()->generation, capture.generation);
}

// The bytes of the file from `offset` on.
std::string tail(const std::string& path, off_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Reads at most 1 MiB from the offset; a read that fails (-1) or finds nothing (0) gives an
  // empty string.
  std::string out(1 << 20, '\0');
  ssize_t n = ::pread(fd, out.data(), out.size(), offset);
  ::close(fd);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(Recording, PastTheSizeLimitLongTopLevelTextsAreCutToSixtyThousandCharacters) {
  // Each character is "e" followed by U+0301, three bytes, so the 60,000 characters kept are
  // 180,000 bytes.
  std::string accented;  // 60,001 characters of three bytes each: "e" + U+0301
  for (int i = 0; i < 60'001; ++i) accented += "e\xcc\x81";
  const std::string plain60000(60'000, 'a');
  const std::string plain60001(60'001, 'b');
  // The CR LF pair counts as one character, so the first 60,000 characters take 60,001 bytes, the
  // CR LF included.
  const std::string crlf = std::string(59'999, 'c') + "\r\n" + "d";  // CR LF is one character: 60,001 in all

  struct Case {
    const char* name;
    // The event file's size before the recording: 200,000,000 is exactly kLogLimit and leaves
    // texts whole, while one byte more turns on the cutting.
    int64_t fileSize;
    json::Value arguments;
    std::optional<std::string> expectedPrompt;  // the stored "prompt"; nothing: arguments unchanged
  };
  const Case cases[] = {
      {"at the limit nothing is cut", 200'000'000, args({{"prompt", str(plain60001)}}), std::nullopt},
      {"60,001 plain characters", 200'000'001, args({{"prompt", str(plain60001)}}), plain60001.substr(0, 60'000)},
      {"exactly 60,000 kept", 200'000'001, args({{"prompt", str(plain60000)}}), std::nullopt},
      {"combining marks cut by character", 200'000'001, args({{"prompt", str(accented)}}),
       accented.substr(0, 180'000)},
      {"CR LF counts once", 200'000'001, args({{"prompt", str(crlf)}}), crlf.substr(0, 60'001)},
      {"nested texts stay whole", 200'000'001,
       args({{"prompt", str("short")}, {"deep", args({{"text", str(plain60001)}})},
             {"list", json::Value::array({str(plain60001)})}}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    Capture capture;
    capture.store.prepare();
    int fd = ::open(capture.eventFile("s").c_str(), O_WRONLY | O_CREAT, 0600);
    // ftruncate makes a sparse file of the wanted size without writing its bytes.
    ASSERT_EQ(::ftruncate(fd, c.fileSize), 0);
    ::close(fd);
    capture.store.record(CaptureTool::event, "s", c.arguments, kNow);
    // The sparse file ends in a zero byte, so the event follows a line feed.
    std::string added = tail(capture.eventFile("s"), c.fileSize);
    ASSERT_EQ(added.front(), '\n') << c.name;
    json::Value event = json::parse(std::string_view(added).substr(1));
    if (c.expectedPrompt) {
      const std::string& stored = *event.find("arguments")->findString("prompt");
      EXPECT_TRUE(stored == *c.expectedPrompt) << c.name << ": " << stored.size() << " bytes stored";
      // A recording whose texts were cut carries "truncated": true; one left whole has no such
      // member.
      ASSERT_NE(event.find("truncated"), nullptr) << c.name;
      EXPECT_TRUE(event.find("truncated")->asBool()) << c.name;
    } else {
      EXPECT_TRUE(*event.find("arguments") == c.arguments) << c.name;
      EXPECT_EQ(event.find("truncated"), nullptr) << c.name;
    }
  }
}

// ---- The handshake ----

TEST(Handshake, MarkConnectedStampsTimeAndVersionAndKeepsTheLastEvent) {
  Capture capture;
  capture.store.record(CaptureTool::event, "s", args({{"hook_event_name", str("Stop")}}), 100);
  // The handshake replaces connectedAt and adds pluginVersion, but keeps lastEventAt and lastEvent
  // from the earlier event.
  capture.store.markConnected("1.4.2", 200.5);
  EXPECT_EQ(capture.connectionFile(),
            json::parse(R"({"connectedAt":200.5,"lastEventAt":100,"lastEvent":"Stop","pluginVersion":"1.4.2"})"));
  // An empty version is stored as an empty string, while nullopt leaves pluginVersion out of the
  // record.
  capture.store.markConnected(std::string(), 300);
  EXPECT_EQ(*capture.connectionFile().findString("pluginVersion"), "");
  capture.store.markConnected(std::nullopt, 400);
  EXPECT_EQ(capture.connectionFile(), json::parse(R"({"connectedAt":400,"lastEventAt":100,"lastEvent":"Stop"})"));
}

TEST(Handshake, MarkConnectedOnAFreshFolderWritesOnlyTheTime) {
  TempDir dir;
  HookCaptureStore store(dir / "new");
  // On a fresh folder the record holds only connectedAt, and no policy is written, so capture
  // stays off.
  store.markConnected(std::nullopt, 42);
  EXPECT_EQ(readFile(dir / "new/connection.json"), R"({"connectedAt":42})");
  EXPECT_FALSE(present(dir / "new/policy.json"));
}

}  // namespace
}  // namespace tavix
