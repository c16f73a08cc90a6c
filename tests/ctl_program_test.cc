// Whole-program tests of tavix-capturectl: the built tool on real capture
// folders, beside live receivers that file events through real pipes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "digest/capture_digest.h"
#include "platform/clock.h"
#include "json/json.h"
#include "text/unicode_text.h"
#include "temp_dir.h"

namespace tavix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The message the tool is expected to print when an item in the capture folder has the wrong kind,
// such as a symbolic link, or a regular file where a folder belongs. The error table below looks
// for it as a substring of standard error.
const std::string kUnexpectedType = "Tavix\xE2\x80\x99s capture folder contains an unexpected file type.";

// The path of the built tool comes from the TAVIX_CAPTURECTL_BIN macro set by the build. Every
// test that starts the tool directly gets the path from here, so the tool is named in one place.
std::string ctlPath() { return TAVIX_CAPTURECTL_BIN; }

// Runs tavix-capturectl on the folder with the arguments; standard input is
// a pipe, never a terminal.
RunResult ctl(const std::string& root, std::vector<std::string> arguments, std::string_view input = "") {
  // The tool is argv[0] and the test's words follow it unchanged, so an empty argument list runs
  // the tool with no command at all, as the CommandLineDoesNotParse case needs.
  ChildOptions options;
  options.argv = {ctlPath()};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  // The folder reaches the tool only through TESSARY_CAPTURE_ROOT, so each test works in its own
  // temporary folder and never touches a real capture folder.
  options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
  // With TZ=UTC, local times the tool prints equal UTC, so tests can build the text they expect
  // with gmtime_r. The local --since form in the JSON test relies on this.
  options.setEnv["TZ"] = "UTC";
  return runProgram(options, input, 30s);
}

// A receiver kept running on the folder, answering one request at a time.
class Receiver {
 public:
  // An empty pluginVersion takes TESSARY_PLUGIN_VERSION out of the environment rather than setting
  // it to "". The receiver then has no plug-in version at all, and the test's own environment
  // cannot leak one in.
  explicit Receiver(const std::string& root, const std::string& pluginVersion = "") {
    ChildOptions options;
    options.argv = {TAVIX_CAPTURE_BIN};
    options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
    if (pluginVersion.empty()) {
      options.unsetEnv = {"TESSARY_PLUGIN_VERSION"};
    } else {
      options.setEnv["TESSARY_PLUGIN_VERSION"] = pluginVersion;
    }
    // The ChildProcess is owned by the Receiver and destroyed with it. Several tests put a
    // Receiver in braces so that it is gone before the tool reads the folder.
    child_ = std::make_unique<ChildProcess>(options);
  }

  // Writes one request line and reads one reply line before returning. The tests read event files
  // right after event() returns, so they depend on the reply coming only after the event is filed.
  std::string request(const std::string& line) {
    child_->write(line + "\n");
    std::string reply = child_->readLines(1);
    // EXPECT rather than ASSERT: a reply without a "result" member is reported, but the reply is
    // still returned and the test goes on.
    EXPECT_NE(reply.find("\"result\""), std::string::npos) << reply;
    return reply;
  }

  // The handshake uses id 0. Tool calls never reuse it, because callLine increments id_ before it
  // uses it, so the first call gets id 1.
  void initialize() {
    request(initializeRequest(0));
  }

  // The arguments are built before callLine increments id_, so the prompt_id "p" plus (id_ + 1)
  // matches the id of the same request. For example, with id_ at 0 the prompt_id is "p1" and the
  // call goes out as id 1.
  void event(const std::string& key, const std::string& hook, const std::string& prompt = "a prompt") {
    request(callLine(arguments(key, hook, prompt)));
  }

  // Files one capture_event call per arguments object, written all at once.
  void batch(const std::vector<json::Value>& calls) {
    // All calls go out in one write, then exactly calls.size() reply lines are read. This fills
    // the receiver's input faster than request() would, which the large batches below need.
    std::string lines;
    for (const json::Value& call : calls) lines += callLine(call) + "\n";
    child_->write(lines);
    std::string replies = child_->readLines(calls.size());
    // One LF per reply, so this count confirms that every call was answered. std::count returns
    // ptrdiff_t, hence the cast on the size.
    EXPECT_EQ(std::count(replies.begin(), replies.end(), '\n'), static_cast<ptrdiff_t>(calls.size()));
  }

  // A capture_event's arguments, as a hook sends them.
  json::Value arguments(const std::string& key, const std::string& hook, const std::string& prompt) {
    // Reads id_ without changing it. Arguments built one after another before batch() sends them
    // therefore share one prompt_id, for example "p1" for every call of a first batch.
    return json::Value::object({{"hook_event_name", json::Value::string(hook)},
                                {"tavix_session_key", json::Value::string(key)},
                                {"prompt_id", json::Value::string("p" + std::to_string(id_ + 1))},
                                {"prompt", json::Value::string(prompt)}});
  }

  // Wraps a capture_event call in a JSON-RPC 2.0 tools/call request with the next id. The text is
  // sent as one line, and request() and batch() add the LF.
  std::string callLine(const json::Value& arguments) {
    json::Value call = json::Value::object(
        {{"jsonrpc", json::Value::string("2.0")},
         {"id", json::Value::number(int64_t{++id_})},
         {"method", json::Value::string("tools/call")},
         {"params", json::Value::object({{"name", json::Value::string("capture_event")}, {"arguments", arguments}})}});
    return json::toString(call);
  }

 private:
  // Holds the running receiver process for the Receiver's whole life.
  std::unique_ptr<ChildProcess> child_;
  // Counts the tool calls sent. It is the id of the last call and the base of the next prompt_id.
  int id_ = 0;
};

// Where the receiver files a conversation's events: events/<digest of the session key>.jsonl.
// Tests use it to find a conversation's file without asking the tool.
std::string eventFile(const std::string& root, const std::string& key) {
  return root + "/events/" + CaptureDigest::string(key) + ".jsonl";
}

// A missing file yields no lines, so "nothing filed" and "file never created" read alike. Text
// after the last LF is dropped: "a\nb" gives {"a"}, so a torn, unfinished last line is not
// returned.
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> result;
  if (!fs::exists(path)) return result;
  std::string text = readFile(path);
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    result.push_back(text.substr(start, lf - start));
  }
  return result;
}

// Expects the line to be JSON with a string "generation" member and dereferences the result of
// findString directly.
std::string generationOf(const std::string& line) { return *json::parse(line).findString("generation"); }

// Reads policy.json afresh on each call, so after each command it shows the state that command
// left.
json::Value policy(const std::string& root) { return json::parse(readFile(root + "/policy.json")); }

// Everything about a folder that a command could change: every item's
// kind, permissions, size, content and link target, without following links.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // Maps each path to its mode and size, plus the link target for links or the full content for
  // regular files. Two snapshots are equal only if nothing was created, removed, renamed, chmodded
  // or rewritten.
  std::map<std::string, std::string> items;
  auto describe = [&](const fs::path& path) {
    struct stat st;
    // lstat describes a link itself, never its target. An item that vanished between listing and
    // lstat is simply left out.
    if (lstat(path.c_str(), &st) != 0) return;
    std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
    if (S_ISLNK(st.st_mode)) text += " -> " + fs::read_symlink(path).string();
    if (S_ISREG(st.st_mode)) text += " " + readFile(path);
    items[path.string()] = text;
  };
  // symlink_status, so a dangling link at the root still counts as present. A missing root gives
  // an empty map, and a command that creates the folder then shows as a change.
  if (!fs::exists(fs::symlink_status(root))) return items;
  describe(root);
  // Only a real directory is walked. A root that is a link to a folder is recorded as the link
  // alone, and recursive_directory_iterator does not descend into linked folders by default.
  if (fs::is_directory(fs::symlink_status(root))) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) describe(entry.path());
  }
  return items;
}

// A folder as a receiver and the tool leave it: capture on, one handshake,
// one conversation with one event.
void makeCaptureFolder(const std::string& root) {
  // The receiver is started before capture is on and gets plug-in version "1.0.0". After enable,
  // the handshake and one event under session key "s" with the default prompt "a prompt" give
  // later tests a connection record, a policy and one conversation to work on.
  Receiver receiver(root, "1.0.0");
  // ASSERT in a void helper only returns from the helper. The calling test carries on with
  // whatever folder exists.
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  receiver.initialize();
  receiver.event("s", "UserPromptSubmit");
}

// ---------------------------------------------------------------------------

TEST(CaptureCtlProgram, ReceiversSeeEachChangeOnTheirNextRequest) {
  // The folder itself does not exist yet. The tool and the receivers each meet it first through
  // TESSARY_CAPTURE_ROOT.
  TempDir dir;
  const std::string root = dir / "Capture";
  // Two receivers at once, as two client windows would run them.
  Receiver first(root), second(root);

  // The receiver answers, but with capture still off no event file is created. lines() then gives
  // an empty list.
  first.event("a", "UserPromptSubmit");
  EXPECT_TRUE(lines(eventFile(root, "a")).empty()) << "capture is off until it is enabled";

  RunResult enabled = ctl(root, {"enable"});
  ASSERT_EQ(enabled.status, 0) << enabled.err;
  EXPECT_NE(enabled.out.find("Capture is on in " + root), std::string::npos) << enabled.out;
  // The generation is taken from the policy right after enable, so that each filed line can be
  // checked against it.
  const std::string generation = *policy(root).findString("generation");
  first.event("a", "UserPromptSubmit");
  second.event("b", "UserPromptSubmit");
  ASSERT_EQ(lines(eventFile(root, "a")).size(), 1u);
  ASSERT_EQ(lines(eventFile(root, "b")).size(), 1u);
  EXPECT_EQ(generationOf(lines(eventFile(root, "a"))[0]), generation);

  // Disabling must neither file the next two events nor change the generation, as the checks below
  // confirm.
  ASSERT_EQ(ctl(root, {"disable"}).status, 0);
  first.event("a", "PostToolUse");
  second.event("a", "Stop");
  EXPECT_EQ(lines(eventFile(root, "a")).size(), 1u) << "nothing is filed while capture is off";
  EXPECT_EQ(*policy(root).findString("generation"), generation);

  // Re-enabling without --new-generation keeps the earlier generation, so the second line carries
  // the same value as the first.
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  second.event("a", "PostToolUse");
  ASSERT_EQ(lines(eventFile(root, "a")).size(), 2u);
  EXPECT_EQ(generationOf(lines(eventFile(root, "a"))[1]), generation) << "enable keeps the generation";

  // --new-generation replaces the generation. The next filed line, the third in the file, must
  // carry the new value.
  ASSERT_EQ(ctl(root, {"enable", "--new-generation"}).status, 0);
  const std::string renewed = *policy(root).findString("generation");
  EXPECT_NE(renewed, generation);
  first.event("a", "Stop");
  EXPECT_EQ(generationOf(lines(eventFile(root, "a"))[2]), renewed);

  // delete by session key, then by the digest that events shows.
  RunResult byKey = ctl(root, {"delete", "a"});
  // The tool answers with the full digest even though it was named by session key.
  ASSERT_EQ(byKey.status, 0) << byKey.err;
  EXPECT_EQ(byKey.out, "Deleted conversation " + CaptureDigest::string("a") + ".\n");
  EXPECT_FALSE(fs::exists(eventFile(root, "a")));
  // Deleting a conversation removes its sessions/<digest>.json record as well as its event file.
  EXPECT_FALSE(fs::exists(root + "/sessions/" + CaptureDigest::string("a") + ".json"));
  // The same command accepts the full digest, as the events listing shows it.
  ASSERT_EQ(ctl(root, {"delete", CaptureDigest::string("b")}).status, 0);
  EXPECT_FALSE(fs::exists(eventFile(root, "b")));
  // The next event for "a" creates a fresh file holding only that line.
  second.event("a", "UserPromptSubmit");
  EXPECT_EQ(lines(eventFile(root, "a")).size(), 1u) << "the conversation starts afresh";
  // "b" was deleted above, so the name fits nothing: exit status 2 and an explanation naming the
  // folder.
  RunResult again = ctl(root, {"delete", "b"});
  EXPECT_EQ(again.status, 2) << "a conversation that is gone names nothing";
  EXPECT_NE(again.err.find("no conversation in " + root + " is named \"b\""), std::string::npos) << again.err;

  // "a" came back at the earlier step and "c" starts here, so exactly two conversations exist when
  // clear runs. That makes "Cleared 2 conversations" a fixed number.
  first.event("c", "UserPromptSubmit");
  RunResult cleared = ctl(root, {"clear", "--yes"});
  ASSERT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_NE(cleared.out.find("Cleared 2 conversations"), std::string::npos) << cleared.out;
  EXPECT_TRUE(fs::is_empty(root + "/events"));
  EXPECT_TRUE(fs::is_empty(root + "/sessions"));
  // Clear keeps capture enabled but renews the generation, so events filed after it differ from
  // everything filed before it.
  EXPECT_TRUE(policy(root).find("enabled")->asBool()) << "clear keeps capture on";
  const std::string afterClear = *policy(root).findString("generation");
  EXPECT_NE(afterClear, renewed);
  first.event("c", "UserPromptSubmit");
  ASSERT_EQ(lines(eventFile(root, "c")).size(), 1u);
  EXPECT_EQ(generationOf(lines(eventFile(root, "c"))[0]), afterClear);
}

TEST(CaptureCtlProgram, StatusReportsWhatTheFolderHolds) {
  TempDir dir;
  const std::string root = dir / "Capture";
  // Capture is on before any receiver has connected, which is the state checked first.
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);

  // With no handshake yet, connectedAt and pluginVersion are JSON null. numberText compares the
  // number's text, so "0" must not be written as "0.0".
  RunResult empty = ctl(root, {"status", "--json"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  json::Value before = json::parse(empty.out);
  EXPECT_TRUE(before.find("connectedAt")->isNull());
  EXPECT_TRUE(before.find("pluginVersion")->isNull());
  EXPECT_EQ(before.find("events")->numberText(), "0");
  // Exit 1 means "not older". With no stored version, plugin-older answers not older whatever
  // version is given.
  EXPECT_EQ(ctl(root, {"plugin-older", "9"}).status, 1) << "no stored version is never older";

  {
    // Three events over two session keys, ending with Stop, so the status must report 2
    // conversations, 3 events and lastEvent "Stop". The braces end the receiver before the tool
    // runs.
    Receiver receiver(root, "1.9.2");
    receiver.initialize();
    receiver.event("one", "UserPromptSubmit");
    receiver.event("one", "PostToolUse");
    receiver.event("two", "Stop");
  }
  RunResult result = ctl(root, {"status", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The JSON status ends with LF, so it reads as one line in a shell.
  EXPECT_EQ(result.out.back(), '\n');
  json::Value status = json::parse(result.out);
  json::Value stored = policy(root);
  json::Value connection = json::parse(readFile(root + "/connection.json"));
  EXPECT_EQ(*status.findString("folder"), root);
  EXPECT_TRUE(status.find("enabled")->asBool());
  EXPECT_EQ(*status.findString("generation"), *stored.findString("generation"));
  // Times are compared as numbers against the stored files, so the status must report the stored
  // values unchanged.
  EXPECT_EQ(status.find("enabledAt")->asDouble(), stored.find("enabledAt")->asDouble());
  EXPECT_EQ(status.find("connectedAt")->asDouble(), connection.find("connectedAt")->asDouble());
  EXPECT_EQ(status.find("lastEventAt")->asDouble(), connection.find("lastEventAt")->asDouble());
  EXPECT_EQ(*status.findString("lastEvent"), "Stop");
  EXPECT_EQ(*status.findString("pluginVersion"), "1.9.2");
  EXPECT_EQ(status.find("conversations")->numberText(), "2");
  EXPECT_EQ(status.find("events")->numberText(), "3");
  // Bytes must equal the sum of the two event files alone. Session records and the policy are not
  // counted.
  auto bytes = fs::file_size(eventFile(root, "one")) + fs::file_size(eventFile(root, "two"));
  EXPECT_EQ(status.find("bytes")->numberText(), std::to_string(bytes));

  RunResult readable = ctl(root, {"status"});
  ASSERT_EQ(readable.status, 0);
  // The readable form pads each label to one column, so "Capture:" is followed by spaces up to the
  // value.
  EXPECT_NE(readable.out.find("Capture:        on\n"), std::string::npos) << readable.out;
  EXPECT_NE(readable.out.find(", plug-in version 1.9.2\n"), std::string::npos) << readable.out;
  EXPECT_NE(readable.out.find("Last event:     Stop, "), std::string::npos) << readable.out;
  EXPECT_NE(readable.out.find("Captured:       2 conversations, 3 events, "), std::string::npos) << readable.out;

  // After disable, both forms must report capture off.
  ASSERT_EQ(ctl(root, {"disable"}).status, 0);
  EXPECT_FALSE(json::parse(ctl(root, {"status", "--json"}).out).find("enabled")->asBool());
  EXPECT_NE(ctl(root, {"status"}).out.find("Capture:        off\n"), std::string::npos);

  // The version comparison: digit runs by value.
  EXPECT_EQ(ctl(root, {"plugin-older", "1.10.0"}).status, 0);
  // Exit 0 means the stored version is older than the one given. 1.10.0 counts as newer than the
  // stored 1.9.2 because 10 > 9 by value, although "1" < "9" as text. An equal version, and an
  // older one such as 1.2.0, give 1.
  EXPECT_EQ(ctl(root, {"plugin-older", "1.9.2"}).status, 1);
  EXPECT_EQ(ctl(root, {"plugin-older", "1.2.0"}).status, 1);
}

TEST(CaptureCtlProgram, EventsListsNewestConversationFirst) {
  TempDir dir;
  const std::string root = dir / "Capture";
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  {
    // No plug-in version: this test only looks at the events listing.
    Receiver receiver(root);
    receiver.event("older", "UserPromptSubmit", "first question");
    // The events listing orders conversations by their files' modification times, so the two files
    // are written at different times.
    std::this_thread::sleep_for(20ms);  // file modification times one tick apart
    receiver.event("newer", "UserPromptSubmit", "second question");
    receiver.event("newer", "Stop");
  }
  RunResult listed = ctl(root, {"events"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Each conversation is headed by its abbreviated digest and first prompt.
  // Each conversation is headed by its abbreviated digest, its session key's beginning and its first prompt.
  size_t newer = listed.out.find("Conversation " + CaptureDigest::string("newer").substr(0, 8) +
                                 " (session newer): second question\n");
  // The heading's digest is cut to its first 8 characters; the session key and first prompt follow
  // it.
  size_t older = listed.out.find("Conversation " + CaptureDigest::string("older").substr(0, 8) +
                                 " (session older): first question\n");
  ASSERT_NE(newer, std::string::npos) << listed.out;
  ASSERT_NE(older, std::string::npos) << listed.out;
  // "newer" was written last, so its heading must come before "older"'s, whatever order the names
  // would sort in.
  EXPECT_LT(newer, older);
  // The column heading starts the output at position 0, before any conversation heading.
  EXPECT_EQ(listed.out.find("  TIME "), 0u) << "a column heading first: " << listed.out;
  EXPECT_NE(listed.out.find("  UserPromptSubmit  second question\n"), std::string::npos) << listed.out;
}

TEST(CaptureCtlProgram, FollowPrintsEventsAsAReceiverFilesThem) {
  TempDir dir;
  const std::string root = dir / "Capture";
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  Receiver receiver(root);
  // One event already filed before the followers start, so the readable follower has history to
  // print at once.
  receiver.event("earlier", "UserPromptSubmit", "already there");

  // No TZ here: this test checks only prompts and hook names, not times.
  ChildOptions human;
  human.argv = {ctlPath(), "events", "--follow"};
  human.setEnv["TESSARY_CAPTURE_ROOT"] = root;
  ChildProcess follower(human);
  // The copy keeps the same environment and changes only the command line.
  ChildOptions raw = human;
  // The raw follower asks for a session key that has not been filed yet.
  raw.argv = {ctlPath(), "events", "--follow", "--json", "--session", "live"};
  ChildProcess rawFollower(raw);

  // The readable follower prints the existing event first: the column heading, the conversation
  // heading, then the event's row.
  std::string shown = follower.readLines(3);  // the column heading, the conversation's, the event
  EXPECT_NE(shown.find("already there"), std::string::npos) << shown;
  // A follower may name a conversation still to come by its session key.
  EXPECT_EQ(rawFollower.readError(20s),
            "tavix-capturectl: no conversation is named \"live\" yet; waiting for one with that session key\n");

  // Filing the awaited session key starts the raw follower's output and adds a new conversation to
  // the readable one.
  receiver.event("live", "UserPromptSubmit", "filed while following");
  shown = follower.readLines(3);  // a blank line, the heading, the event
  EXPECT_NE(shown.find("Conversation " + CaptureDigest::string("live").substr(0, 8) + " (session live): filed while following\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("UserPromptSubmit  filed while following\n"), std::string::npos) << shown;
  // The raw follower's line must end with the stored line, copied in whole as the value of
  // "event". The expected text is built from the file itself.
  EXPECT_NE(rawFollower.readLines(1).find(",\"event\":" + lines(eventFile(root, "live"))[0] + "}\n"),
            std::string::npos);

  // After clear, the conversation's file is filed anew: read from its start.
  ASSERT_EQ(ctl(root, {"clear", "--yes"}).status, 0);
  // Waits before filing again, so the followers notice the files were removed and read the
  // recreated file from its start.
  std::this_thread::sleep_for(500ms);  // let the followers see the files go
  receiver.event("live", "UserPromptSubmit", "after clearing");
  // The recreated file belongs to a conversation the follower already headed, so only one row
  // comes, and the LF count confirms it.
  shown = follower.readLines(1);  // the same conversation: no new heading
  EXPECT_NE(shown.find("UserPromptSubmit  after clearing\n"), std::string::npos) << shown;
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
  EXPECT_NE(rawFollower.readLines(1).find(",\"event\":" + lines(eventFile(root, "live"))[0] + "}\n"),
            std::string::npos);

  // Both SIGTERM and SIGINT end a follower with status 0, as a normal way to stop it.
  follower.kill(SIGTERM);
  EXPECT_EQ(follower.wait(), 0);
  rawFollower.kill(SIGINT);
  EXPECT_EQ(rawFollower.wait(), 0);
  // Stopping the follower must leave no complaint on its standard error.
  EXPECT_EQ(follower.readError(), "");
}

// Each error: exit status 2, one explanation on standard error, nothing on
// standard output, and the folder exactly as it was. One CTest test per
// arrangement and command, so the table runs in parallel.
struct ErrorCase {
  // The case's name. errorRunName makes it the start of each gtest name, and PrintTo shows it in
  // messages.
  const char* name;
  // Builds the broken arrangement. It is given the temporary folder and the capture root inside
  // it, so it can also place items outside the root.
  std::function<void(const std::string& dir, const std::string& root)> arrange;
  // Each command line becomes its own parameterized test, and each must fail the same way.
  std::vector<std::vector<std::string>> commands;
  // A substring the standard error must contain. It is not the whole message.
  std::string message;
};

// A function-local static, so the table exists whenever it is first asked for, including while
// gtest builds the parameter list at registration.
const std::vector<ErrorCase>& errorCases() {
  // Every command that reads or changes the folder, for arrangements where all of them must refuse
  // to go on.
  static const std::vector<std::vector<std::string>> everything = {
      {"status"}, {"status", "--json"}, {"events"}, {"events", "--follow"}, {"enable"}, {"enable", "--new-generation"},
      {"disable"}, {"clear", "--yes"}, {"delete", "s"}, {"delete", "--dry-run", "s"}, {"plugin-older", "1"}, {"page"}};
  static const std::vector<ErrorCase> cases = {
      {"NoFolderYet",
       [](const std::string&, const std::string&) {},
       {{"events"}, {"disable"}, {"clear", "--yes"}, {"delete", "s"}, {"delete", "--dry-run", "s"}, {"page"}},
       "does not exist yet"},
      {"FolderIsASymbolicLink",
       [](const std::string& dir, const std::string& root) {
         // The real folder is built beside the root, and the root is a link to it. The snapshot of
         // the whole temporary folder then covers the real folder too.
         makeCaptureFolder(dir + "/real");
         fs::create_directory_symlink(dir + "/real", root);
       },
       everything, kUnexpectedType},
      {"EventsIsASymbolicLink",
       [](const std::string& dir, const std::string& root) {
         makeCaptureFolder(root);
         // The events folder is moved out of the root and replaced by a link to it.
         fs::rename(root + "/events", dir + "/elsewhere");
         fs::create_directory_symlink(dir + "/elsewhere", root + "/events");
       },
       everything, kUnexpectedType},
      {"SessionsIsARegularFile",
       [](const std::string&, const std::string& root) {
         makeCaptureFolder(root);
         // sessions is replaced by a regular file, so the folder that should be there has the
         // wrong kind.
         fs::remove_all(root + "/sessions");
         writeFile(root + "/sessions", "not a folder");
       },
       everything, kUnexpectedType},
      {"EventFileIsASymbolicLink",
       [](const std::string& dir, const std::string& root) {
         makeCaptureFolder(root);
         // Only the conversation's event file is swapped for a link. The commands listed are the
         // ones that read event files.
         std::string file = eventFile(root, "s");
         fs::rename(file, dir + "/moved.jsonl");
         fs::create_symlink(dir + "/moved.jsonl", file);
       },
       {{"status"}, {"events"}, {"events", "--follow"}, {"clear"}, {"page"}, {"page", "s"}},
       kUnexpectedType},
      {"PolicyIsNotJSON",
       [](const std::string&, const std::string& root) {
         makeCaptureFolder(root);
         // The policy is cut off in the middle of a literal, so it is not valid JSON.
         writeFile(root + "/policy.json", "{\"enabled\":tru");
       },
       {{"status"}, {"enable"}, {"disable"}, {"clear", "--yes"}},
       "policy.json could not be read"},
      {"PolicyLacksARequiredKey",
       [](const std::string&, const std::string& root) {
         makeCaptureFolder(root);
         // Valid JSON that still lacks a key the tool requires of a policy.
         writeFile(root + "/policy.json", R"({"enabled":true,"generation":"g"})");
       },
       {{"status"}, {"enable"}, {"disable"}, {"clear", "--yes"}},
       "policy.json could not be read"},
      {"PolicyIsTooLarge",
       [](const std::string&, const std::string& root) {
         makeCaptureFolder(root);
         // A policy of millions of spaces, past the size the tool will read. The tool must refuse
         // before parsing it.
         writeFile(root + "/policy.json", std::string(4'000'001, ' '));
       },
       {{"status"}, {"enable"}, {"disable"}, {"clear", "--yes"}},
       "A capture file is too large to read."},
      {"PolicyIsASymbolicLinkToAValidPolicy",
       [](const std::string& dir, const std::string& root) {
         makeCaptureFolder(root);
         // The link points to a policy that is valid in every way. The kind of item alone must be
         // refused, whatever its content.
         fs::rename(root + "/policy.json", dir + "/policy.json");
         fs::create_symlink(dir + "/policy.json", root + "/policy.json");
       },
       {{"status"}, {"enable"}, {"enable", "--new-generation"}, {"disable"}, {"clear", "--yes"}},
       kUnexpectedType},
      {"ConnectionRecordIsNotJSON",
       [](const std::string&, const std::string& root) {
         makeCaptureFolder(root);
         // An unparseable connection record. Among the commands, only plugin-older reads it here.
         writeFile(root + "/connection.json", "[");
       },
       {{"plugin-older", "2"}},
       "connection.json could not be read"},
      {"MistypedCommand",
       [](const std::string&, const std::string& root) { makeCaptureFolder(root); },
       {{"stauts"}, {"evnts"}, {"delet", "s"}},
       "Did you mean this?"},
      {"UnreadableSince",
       [](const std::string&, const std::string& root) { makeCaptureFolder(root); },
       {{"events", "--since", "soon"}, {"events", "--since", "2025-13-01"}, {"events", "--since", "25:00"},
        {"events", "--follow", "--since", "1 fortnight"}},
       "--since"},
      {"UnreadableUntil",
       [](const std::string&, const std::string& root) { makeCaptureFolder(root); },
       {{"events", "--until", "soon"}, {"events", "--until", "2025-02-30"}},
       "--until"},
      {"UnreadablePattern",
       [](const std::string&, const std::string& root) { makeCaptureFolder(root); },
       {{"events", "--grep", "(unclosed"}, {"events", "-g", "a{2,1}", "-i"}},
       "is not a regular expression"},
      {"EventsOptionsThatCannotGoTogether",
       [](const std::string&, const std::string& root) { makeCaptureFolder(root); },
       {{"events", "--follow", "--reverse"}, {"events", "-f", "--until", "1h"}, {"events", "-i"}},
       "events: "},
      {"EmptyVersion",
       [](const std::string&, const std::string& root) { makeCaptureFolder(root); },
       {{"plugin-older", ""}},
       "plugin-older: VERSION is empty"},
      {"HelpForNoCommand",
       [](const std::string&, const std::string& root) { makeCaptureFolder(root); },
       {{"help", "bogus"}},
       "no command \"bogus\""},
      {"ClearWithNobodyToConfirm",
       [](const std::string&, const std::string& root) { makeCaptureFolder(root); },
       {{"clear"}},
       "pass --yes"},
      {"CommandLineDoesNotParse",
       [](const std::string&, const std::string& root) { makeCaptureFolder(root); },
       {{}, {"bogus"}, {"status", "--bogus"}, {"delete"}, {"delete", "a", "b"}, {"plugin-older"}, {"--json"}},
       "tavix-capturectl"},
  };
  // Built once and returned by reference, so indices taken from it stay valid for the whole run.
  return cases;
}

// One arrangement and one command line of it.
struct ErrorRun {
  // Index into errorCases().
  size_t caseIndex;
  // Index into that case's commands. Storing indices keeps each parameter small and printable.
  size_t commandIndex;
};

// Flattens the table into one run per command line. For example, NoFolderYet's six commands give
// runs {0,0} through {0,5}.
std::vector<ErrorRun> errorRuns() {
  std::vector<ErrorRun> runs;
  for (size_t c = 0; c < errorCases().size(); ++c) {
    for (size_t k = 0; k < errorCases()[c].commands.size(); ++k) runs.push_back({c, k});
  }
  return runs;
}

// Builds a gtest name from the case name and the command's words. Leading dashes are stripped,
// other non-alphanumerics become "_", and a trailing "_" is dropped. So PolicyIsNotJSON with
// "clear --yes" gives "PolicyIsNotJSON_clear_yes", and an empty command line gives
// "CommandLineDoesNotParse_nothing".
std::string errorRunName(const ::testing::TestParamInfo<ErrorRun>& info) {
  const ErrorCase& c = errorCases()[info.param.caseIndex];
  std::string name = std::string(c.name) + "_";
  const std::vector<std::string>& command = c.commands[info.param.commandIndex];
  if (command.empty()) name += "nothing";
  for (const std::string& word : command) {
    std::string_view bare = word;
    while (!bare.empty() && bare.front() == '-') bare.remove_prefix(1);
    // Each character outside letters and digits becomes "_", so "2025-13-01" gives "2025_13_01"
    // and the name keeps only the characters gtest allows.
    for (char ch : bare) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    name += '_';
  }
  while (name.back() == '_') name.pop_back();
  // An empty word such as plugin-older's "" adds only "_", which the trim removes:
  // "EmptyVersion_plugin_older".
  return name;
}

// gtest calls this to show a run in failure messages: the case name and the command's index.
void PrintTo(const ErrorRun& run, std::ostream* out) {
  *out << errorCases()[run.caseIndex].name << " #" << run.commandIndex;
}

// The fixture adds nothing; it only carries the ErrorRun parameter.
class CaptureCtlError : public ::testing::TestWithParam<ErrorRun> {};

// Every error case must end with exit 2, nothing on standard output, the expected explanation, and
// not one item changed.
TEST_P(CaptureCtlError, LeavesTheFolderUnchanged) {
  const ErrorCase& c = errorCases()[GetParam().caseIndex];
  const std::vector<std::string>& command = c.commands[GetParam().commandIndex];
  TempDir dir;
  const std::string root = dir / "Capture";
  // The arrangement runs before the snapshot, so only what the tool itself does can change the
  // folder.
  c.arrange(dir.path(), root);
  // The snapshot covers the whole temporary folder, not just the root, so items moved outside it
  // are checked too.
  std::map<std::string, std::string> before = snapshot(dir.path());
  RunResult result = ctl(root, command);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  EXPECT_EQ(snapshot(dir.path()), before);
}

// One test per command line of each case, named by errorRunName, so CTest can run them in
// parallel.
INSTANTIATE_TEST_SUITE_P(Table, CaptureCtlError, ::testing::ValuesIn(errorRuns()), errorRunName);

TEST(CaptureCtlProgram, EveryCommandHasHelp) {
  TempDir dir;
  // Includes the commands not exercised elsewhere in this file, since help must exist for every
  // one.
  for (const char* command : {"status", "enable", "disable", "clear", "delete", "events", "page", "secrets", "doctor",
                              "plugin-older", "help"}) {
    // Both ways of asking: "COMMAND --help" and "help COMMAND".
    for (const std::vector<std::string>& asked : {std::vector<std::string>{command, "--help"},
                                                  std::vector<std::string>{"help", command}}) {
      // The folder does not exist. Help must work without it and, as the end of the test checks,
      // must not create it.
      RunResult result = ctl(dir / "Capture", asked);
      EXPECT_EQ(result.status, 0) << command;
      EXPECT_NE(result.out.find(std::string("Usage: tavix-capturectl ") + command), std::string::npos) << result.out;
      EXPECT_TRUE(result.out.ends_with("\n")) << result.out;
    }
  }
  // The events help must list the --no-pager option.
  EXPECT_NE(ctl(dir / "Capture", {"events", "--help"}).out.find("  --no-pager "), std::string::npos);
  RunResult top = ctl(dir / "Capture", {"--help"});
  EXPECT_EQ(top.status, 0);
  // The program's help names the capture folder in use, which here is the TESSARY_CAPTURE_ROOT
  // value.
  EXPECT_NE(top.out.find("here " + dir.path() + "/Capture."), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("keeps the 50 most recent conversations of the last 7 days"), std::string::npos) << top.out;
  // "help" with no command prints exactly what "--help" prints.
  EXPECT_EQ(ctl(dir / "Capture", {"help"}).out, top.out);
  EXPECT_NE(ctl(dir / "Capture", {"plugin-older", "--help"}).out.find("desktop application relies"), std::string::npos);
  // Off a terminal, help is wrapped to 80 columns.
  std::istringstream helpLines(top.out);
  // Standard output is a pipe here, so every help line must fit 80 display columns.
  for (std::string line; std::getline(helpLines, line);) EXPECT_LE(text::displayWidth(line), 80u) << line;

  RunResult version = ctl(dir / "Capture", {"--version"});
  EXPECT_EQ(version.status, 0);
  // The version is one line that begins with the program's name.
  EXPECT_TRUE(version.out.starts_with("tavix-capturectl ") && version.out.ends_with("\n") &&
              std::count(version.out.begin(), version.out.end(), '\n') == 1)
      << version.out;
  EXPECT_EQ(version.err, "");
  // None of the help or version runs created the folder.
  EXPECT_FALSE(fs::exists(dir / "Capture"));
}


// A command line the program cannot take: exit 2, nothing on standard
// output, the mistake in the program's own words (never the argument
// parser's), then where to read the options of the command at hand.
TEST(CaptureCtlProgram, WrongArgumentsAreExplainedInTheProgramsOwnWords) {
  // One folder is shared by all cases. Each case checks that it is left unchanged, so sharing it
  // does not hide a change.
  TempDir dir;
  const std::string root = dir / "Capture";
  // A real folder with the session "s", so the accepted command lines at the end have something to
  // find.
  makeCaptureFolder(root);
  struct Case {
    std::vector<std::string> arguments;
    std::string said;
    // Empty selects the program-wide pointer sentence instead of one naming a command.
    std::string help;  // the command whose help is pointed to; "" for the program's
  };
  // The shared start of every message about a bad -n or --lines value.
  const std::string number = "the number of events (-n, --lines) is a whole number, 0 or more;";
  // Each case pairs a command line with a piece of the expected message and the help it must point
  // to. A negative value, a leading "+", a number too large, a missing value, a value on a flag
  // and a surplus argument are each rejected.
  const std::vector<Case> cases = {
      {{"events", "--bogus"}, "events: unknown option \"--bogus\"", "events"},
      {{"events", "--folow"}, "unknown option \"--folow\"; did you mean \"--follow\"?", "events"},
      {{"events", "-fq"}, "unknown option \"-q\" in \"-fq\"", "events"},
      {{"status", "-V"}, "status: unknown option \"-V\"", "status"},
      {{"events", "-n", "abc"}, number + " \"abc\" is not one", "events"},
      {{"events", "--lines=abc"}, number + " \"abc\" is not one", "events"},
      {{"events", "-n", "-1"}, number + " \"-1\" is not one", "events"},
      {{"events", "-n", "+5"}, number + " \"+5\" is not one", "events"},
      {{"events", "-n", "99999999999999999999"}, "\"99999999999999999999\" is too large", "events"},
      {{"events", "--follow", "-n"}, "\"-n\" needs a value: -n, --lines N", "events"},
      {{"events", "-s", "--json"}, "\"-s\" needs a value: -s, --session NAME", "events"},
      {{"status", "--json=yes"}, "status: \"--json\" takes no value", "status"},
      {{"status", "now"}, "status: \"now\" is one argument too many: status takes no arguments", "status"},
      {{"delete"}, "delete: CONVERSATION is missing, as in \"tavix-capturectl delete CONVERSATION\"", "delete"},
      {{"delete", "a", "b"}, "delete: \"b\" is one argument too many: delete takes one CONVERSATION", "delete"},
      {{"plugin-older"}, "plugin-older: VERSION is missing", "plugin-older"},
      {{"help", "events", "status"}, "help: \"status\" is one argument too many", "help"},
      {{"--json"}, "unknown option \"--json\", which is an option of status, events, secrets and doctor", ""},
      {{"--no-pager", "stauts"}, "unknown command \"stauts\"\nDid you mean this?\n    status\n", ""},
      {{"help", "bogus"}, "no command \"bogus\"", ""},
  };
  // Each command line runs against the same folder, and the snapshot check at the end of each pass
  // confirms it was left as it was.
  for (const Case& c : cases) {
    std::string line;
    // The words are joined only for SCOPED_TRACE, so a failure shows which command line it came
    // from.
    for (const std::string& word : c.arguments) line += word + " ";
    SCOPED_TRACE(line);
    std::map<std::string, std::string> before = snapshot(root);
    RunResult result = ctl(root, c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("tavix-capturectl: ")) << result.err;
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    // The error must end by pointing to the right help: the command's own help when one was named,
    // otherwise the program's.
    const std::string pointer = c.help.empty() ? "Run \"tavix-capturectl --help\" for the commands.\n"
                                               : "Run \"tavix-capturectl help " + c.help + "\" for the options of " +
                                                     c.help + ".\n";
    EXPECT_TRUE(result.err.ends_with(pointer)) << result.err;
    // Fragments of a generic argument parser's messages and type labels must never reach the user.
    for (const char* parserWords : {"not expected", "Could not convert", "is required", "required but", "UINT", "TEXT"}) {
      EXPECT_EQ(result.err.find(parserWords), std::string::npos) << result.err;
    }
    EXPECT_EQ(snapshot(root), before);
  }

  // -V is --version; a value given twice counts once, the last; numbers that
  // are right are taken.
  RunResult version = ctl(root, {"-V"});
  // -V alone is --version, while "status -V" is rejected above, so -V is known only before a
  // command.
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, ctl(root, {"--version"}).out);
  EXPECT_TRUE(version.out.starts_with("tavix-capturectl ")) << version.out;
  // Command lines that must succeed: -n 0, a value attached as "-n5", a 20-digit --lines value
  // within range, -s given twice with the last value counting ("s" exists, "nosuch" does not), and
  // --no-pager both before and after the command.
  for (const std::vector<std::string>& right : std::vector<std::vector<std::string>>{
           {"events", "-n", "0"}, {"events", "-n5"}, {"events", "--lines=18446744073709551615"},
           {"events", "-s", "nosuch", "-s", "s"}, {"--no-pager", "events", "--no-pager", "--json"}}) {
    RunResult result = ctl(root, right);
    EXPECT_EQ(result.status, 0) << right[1] << ": " << result.err;
  }
}

// ---------------------------------------------------------------------------
// Reading for people and scripts.

// A prompt event's arguments for a receiver batch.
json::Value promptCall(Receiver& receiver, const std::string& key, const std::string& prompt) {
  // The same arguments a hook sends for UserPromptSubmit. batch() sends many of them at once.
  return receiver.arguments(key, "UserPromptSubmit", prompt);
}

// The lines of a text, without their LF.
std::vector<std::string> splitLines(const std::string& text) {
  // getline removes each LF and still returns a last line that has none, unlike lines().
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The prompts of the events printed by "events --json", in order.
std::vector<std::string> printedPrompts(const std::string& out) {
  // Each line must be JSON with "event" and "arguments" objects. An event without a prompt is
  // recorded as "", so the result keeps one entry per printed event.
  std::vector<std::string> prompts;
  for (const std::string& line : splitLines(out)) {
    json::Value printed = json::parse(line);
    const std::string* prompt = printed.find("event")->find("arguments")->findString("prompt");
    prompts.push_back(prompt ? *prompt : "");
  }
  return prompts;
}

// Runs tavix-capturectl with its standard output piped into "head -n 1" and
// answers its own exit status and standard error.
RunResult ctlIntoHead(const std::string& root, const std::vector<std::string>& arguments, const TempDir& dir) {
  // The shell script runs the tool, passed as $0, with the test's words as "$@". Standard error
  // goes to the file named by CTL_ERRORS, and standard output goes into "head -n 1".
  ChildOptions options;
  const std::string errors = dir / "ctl-errors";
  options.argv = {"/bin/bash", "-c", "\"$0\" \"$@\" 2>\"$CTL_ERRORS\" | head -n 1 >/dev/null; exit ${PIPESTATUS[0]}",
                  ctlPath()};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
  options.setEnv["CTL_ERRORS"] = errors;
  RunResult result = runProgram(options, "", 60s);
  // Standard error went to the file, not to the pipe runProgram reads, so the file's content
  // replaces result.err.
  result.err = readFile(errors);
  return result;
}

// After head has its first line, the tool must exit 0 with nothing on standard error, as if the
// output had finished normally.
TEST(CaptureCtlProgram, AReaderThatGoesAwayEndsTheOutputQuietly) {
  TempDir dir;
  const std::string root = dir / "Capture";
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  {
    // Far more than a pipe holds, so that writing meets the closed pipe.
    Receiver receiver(root);
    // 1200 prompts of over 300 characters each, spread over three sessions by i % 3, so the
    // listing is far longer than head reads.
    std::vector<json::Value> calls;
    for (int i = 0; i < 1200; ++i) {
      calls.push_back(promptCall(receiver, "k" + std::to_string(i % 3), "question " + std::to_string(i) + " " + std::string(300, 'q')));
    }
    // One batch, so the whole load is filed before the braces end the receiver.
    receiver.batch(calls);
  }
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"events"}, {"events", "--json"}, {"events", "-n", "1000"}, {"status"}, {"status", "--json"}}) {
    // The trace shows the command and its first option.
    SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command[1] : ""));
    RunResult result = ctlIntoHead(root, command, dir);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
  }
}

// Checks, for each way the width and pager are chosen, that rows are cut to the width without
// splitting a character, and that the pager is or is not used.
TEST(CaptureCtlProgram, RowsFitTheTerminalAndLongOutputIsPaged) {
  TempDir dir;
  const std::string root = dir / "Capture";
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  // Each of these characters takes two columns, so a cut may land on either column of one.
  const std::string cjk = "\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8\u3092\u8AAD\u3080";  // 11 wide characters
  // A character built from several code points; cutting inside it would split the character.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  {
    Receiver receiver(root);
    std::string wide;
    // 12 copies of 11 wide characters give 132 characters, 264 columns, wider than any width
    // tested here.
    for (int i = 0; i < 12; ++i) wide += cjk;
    std::string emoji;
    // Alternates the joined character with a single one, 40 in all.
    for (int i = 0; i < 40; ++i) emoji += i % 2 ? family : "\U0001F600";
    // Four conversations: two of wide characters, one mixed with 200 ASCII letters, and one filed
    // without a session key.
    receiver.batch({promptCall(receiver, "wide", wide), promptCall(receiver, "emoji", emoji),
                    promptCall(receiver, "mixed", "a" + cjk + "b" + emoji + std::string(200, 'x')),
                    // An event name made of emoji is no hook event: it is filed without a session key.
                    receiver.arguments("", "\U0001F389\U0001F389\U0001F389\U0001F389\U0001F389\U0001F389\U0001F389\U0001F389\U0001F389\U0001F389", "party")});
  }
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::vector<std::string> arguments;
    // Without a terminal, standard output is a pipe, so no terminal width applies.
    unsigned short terminalColumns;  // 0: through a pipe, not a terminal
    // The width no line may exceed, or 0 when nothing is cut.
    size_t width;                    // the widest line allowed; 0: nothing is cut
    // Whether every line must come back through the pager's "paged:" prefix.
    bool paged;
  };
  // The cases set the precedence: COLUMNS over the terminal's width, TAVIX_PAGER over PAGER, and
  // --no-pager over both. A paged line is 86 columns: 80 of the row plus the 6 of "paged:". Off a
  // terminal nothing is cut, even with COLUMNS set.
  const std::vector<Case> cases = {
      {"COLUMNS decides", {{"COLUMNS", "80"}, {"TAVIX_PAGER", "cat"}}, {"events"}, 200, 80, false},
      {"else the terminal's width", {{"TAVIX_PAGER", ""}}, {"events"}, 100, 100, false},
      {"a narrow terminal", {{"COLUMNS", "50"}, {"TAVIX_PAGER", "cat"}}, {"events"}, 200, 50, false},
      {"TAVIX_PAGER pages", {{"COLUMNS", "80"}, {"TAVIX_PAGER", "sed s/^/paged:/"}, {"PAGER", "false"}}, {"events"}, 80, 86, true},
      {"else PAGER", {{"COLUMNS", "80"}, {"PAGER", "sed s/^/paged:/"}}, {"events"}, 80, 86, true},
      {"--no-pager", {{"COLUMNS", "80"}, {"TAVIX_PAGER", "sed s/^/paged:/"}}, {"events", "--no-pager"}, 80, 80, false},
      {"--no-pager first", {{"COLUMNS", "80"}, {"TAVIX_PAGER", "sed s/^/paged:/"}}, {"--no-pager", "events"}, 80, 80, false},
      {"not a terminal", {{"COLUMNS", "80"}, {"TAVIX_PAGER", "sed s/^/paged:/"}}, {"events"}, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions options;
    options.argv = {ctlPath()};
    options.argv.insert(options.argv.end(), c.arguments.begin(), c.arguments.end());
    // The case's variables go first, then the folder and TZ.
    options.setEnv = c.environment;
    options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
    options.setEnv["TZ"] = "UTC";
    // Pager and width variables the case does not set are removed, so the test's own environment
    // cannot pick a pager or width.
    for (const char* name : {"COLUMNS", "TAVIX_PAGER", "PAGER", "LESS"}) {
      if (!c.environment.count(name)) options.unsetEnv.push_back(name);
    }
    // runOnTerminal gives the tool a terminal of that many columns. runProgram gives it a pipe.
    RunResult result = c.terminalColumns > 0 ? runOnTerminal(options, c.terminalColumns) : runProgram(options, "");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // Cutting must stop at a character boundary, so the output stays valid UTF-8.
    ASSERT_TRUE(text::isValidUtf8(result.out)) << "no character is split";
    std::vector<std::string> shown = splitLines(result.out);
    // At least 9 lines: the column heading, four conversation headings, their events, and the
    // blank lines between them.
    ASSERT_GE(shown.size(), 9u) << result.out;  // column heading, four conversations, their events, blank lines
    size_t widest = 0, cut = 0;
    for (const std::string& line : shown) {
      if (c.paged) { EXPECT_TRUE(line.starts_with("paged:")) << line; }
      if (!c.paged) { EXPECT_FALSE(line.starts_with("paged:")) << line; }
      widest = std::max(widest, text::displayWidth(line));
      // A line ending in the ellipsis was cut to fit.
      if (line.ends_with("\u2026")) ++cut;
      if (c.width > 0) { EXPECT_LE(text::displayWidth(line), c.width) << line; }
    }
    if (c.width > 0) {
      EXPECT_GE(cut, 4u) << "the long excerpts are cut: " << result.out;
      // A cut may leave one column free when the next character is two columns wide, so the widest
      // line need only reach the width minus one.
      EXPECT_GE(widest, c.width - 1) << "and fill the width: " << result.out;
    } else {
      // Off a terminal the full excerpts are printed, so the wide ones run past 80 columns.
      EXPECT_GT(widest, 80u) << "off a terminal nothing is cut to fit: " << result.out;
    }
    // The conversation filed without a session key gets a heading containing this text.
    EXPECT_NE(result.out.find(": (calls without"), std::string::npos) << result.out;
  }
}

TEST(CaptureCtlProgram, ConversationsAreNamedByAnyUniqueDigestPrefix) {
  // Two session keys whose digests share their first four digits.
  std::map<std::string, std::string> byPrefix;
  // Filled by the search below: two session keys whose digests share their first four characters.
  std::string first, second;
  // Tries "key-0", "key-1" and so on. It stops at the first key whose 4-character digest prefix an
  // earlier key already had, and first is that earlier key.
  for (int i = 0; second.empty(); ++i) {
    std::string key = "key-" + std::to_string(i);
    std::string prefix = CaptureDigest::string(key).substr(0, 4);
    if (byPrefix.count(prefix)) {
      first = byPrefix[prefix];
      second = key;
    }
    byPrefix[prefix] = key;
  }
  // a and b are the two digests. shared is their common 4-character beginning, which names both.
  const std::string a = CaptureDigest::string(first), b = CaptureDigest::string(second);
  const std::string shared = a.substr(0, 4);
  // Counts the characters the two digests share from the start, at least 4 since they share a
  // prefix. a.substr(0, common + 1) then names a alone.
  size_t common = 0;
  while (a[common] == b[common]) ++common;
  // A third conversation, unrelated to the first two.
  const std::string third = "third", c = CaptureDigest::string(third);
  // Starts at "0000" and raises the last character until no digest of the three begins with it,
  // giving a prefix that names nothing.
  std::string unknown = "0000";
  for (; a.starts_with(unknown) || b.starts_with(unknown) || c.starts_with(unknown); unknown[3]++) {
  }
  // The first 6 characters of c in upper case, to show that digest prefixes are matched without
  // regard to case.
  std::string upper = c.substr(0, 6);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> shown;  // in standard output (status 0) or standard error
    // Session keys whose event files must be gone after the command. All others must remain.
    std::vector<std::string> gone;   // conversations (keys) removed
  };
  // Any prefix of four or more characters that fits one digest names that conversation. A prefix
  // that fits two is ambiguous, and the message lists each with at least 8 characters, more when
  // they share more. Deleting by the upper-case or unique prefix removes only that conversation.
  const std::vector<Case> cases = {
      {{"events", "--session", c.substr(0, 4)}, 0, {"Conversation " + c.substr(0, 8) + " (session third): about third"}, {}},
      {{"events", "--session", upper}, 0, {"about third"}, {}},
      {{"events", "--session", a.substr(0, common + 1)}, 0, {"about " + first}, {}},
      {{"events", "--session", first}, 0, {"about " + first}, {}},
      {{"events", "--session", shared}, 2, {"ambiguous", a.substr(0, std::max<size_t>(8, common + 1)), b.substr(0, std::max<size_t>(8, common + 1)), "about " + first, "about " + second}, {}},
      {{"events", "--session", unknown}, 2, {"no conversation", unknown}, {}},
      {{"delete", shared}, 2, {"ambiguous", "about " + first, "about " + second}, {}},
      {{"delete", unknown}, 2, {"no conversation"}, {}},
      {{"delete", upper}, 0, {"Deleted conversation " + c}, {third}},
      {{"delete", b.substr(0, common + 1)}, 0, {"Deleted conversation " + b}, {second}},
      {{"delete", a}, 0, {"Deleted conversation " + a}, {first}},
  };
  // Each case gets a new folder with the same three conversations, since some cases delete one.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.arguments[0] + " " + test.arguments.back());
    TempDir dir;
    const std::string root = dir / "Capture";
    ASSERT_EQ(ctl(root, {"enable"}).status, 0);
    {
      Receiver receiver(root);
      // The three conversations are filed in one batch, each with a prompt that names its key.
      receiver.batch({promptCall(receiver, first, "about " + first), promptCall(receiver, second, "about " + second),
                      promptCall(receiver, third, "about third")});
    }
    std::map<std::string, std::string> before = snapshot(root);
    RunResult result = ctl(root, test.arguments);
    EXPECT_EQ(result.status, test.status) << result.err;
    // Success is read on standard output, errors on standard error.
    const std::string& where = test.status == 0 ? result.out : result.err;
    for (const std::string& text : test.shown) EXPECT_NE(where.find(text), std::string::npos) << text << " in " << where;
    // A failing command must change nothing in the folder.
    if (test.status != 0) { EXPECT_EQ(snapshot(root), before); }
    for (const std::string& key : {first, second, third}) {
      bool removed = std::find(test.gone.begin(), test.gone.end(), key) != test.gone.end();
      // Exactly the conversations listed in gone are removed; the other event files remain.
      EXPECT_EQ(fs::exists(eventFile(root, key)), !removed) << key;
    }
  }
}

// Every name of a conversation, on every command that takes one: what the
// client shows (its session id, whole or its beginning), what "events" shows
// (a digest prefix), and names that fit none, too many or are too short.
TEST(CaptureCtlProgram, OneRuleForNamingAConversation) {
  // The folder is filled once. Each case below works on a copy of it.
  TempDir dir;
  const std::string root = dir / "Capture";
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  // Client session ids; the first two share their first 8 characters.
  const std::string first = "384b442f-1111-4222-8333-444455556666";
  const std::string second = "384b442f-9999-4222-8333-444455556666";
  const std::string third = "9bcf76ff-0000-4000-8000-000000000000";
  {
    Receiver receiver(root);
    receiver.batch({promptCall(receiver, first, "about first"), promptCall(receiver, second, "about second"),
                    promptCall(receiver, third, "about third")});
  }
  // Digests of the first and third keys, used to build digest-prefix names.
  const std::string a = CaptureDigest::string(first), c = CaptureDigest::string(third);
  // Raises the last character, through 0–9 and then on from "a", until no conversation's digest
  // begins with the result.
  auto beginsNone = [&](std::string digits) {
    for (;;) {
      bool taken = false;
      for (const std::string& key : {first, second, third}) taken = taken || CaptureDigest::string(key).starts_with(digits);
      if (!taken) return digits;
      digits.back() = digits.back() == '9' ? 'a' : static_cast<char>(digits.back() + 1);
    }
  };
  // Names of four and of five characters that no digest begins with, so the rule's message is
  // tested at both lengths.
  const std::string fourFree = beginsNone("0000"), fiveFree = beginsNone("9e62b");
  // Part of the rule the tool states when a name fits no conversation.
  const std::string named = "conversation is named by its session key";  // the rule, said where a name fits none

  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> said;  // in standard output (status 0) or standard error
    std::string gone;               // the key of the conversation removed, if any
  };
  // The cases cover every way a conversation is named. Fewer than 4 digest digits is too short,
  // and a suggestion is given. A name may fit nothing. Control characters are shown as
  // replacements. Session keys are matched with case, unlike digests. A shared key beginning is
  // ambiguous. A unique beginning of the key or of the digest names one conversation.
  const std::vector<Case> cases = {
      // Names that fit none: the name typed, and how conversations are named.
      {{"delete", a.substr(0, 3)}, 2, {"named \"" + a.substr(0, 3) + "\"", "at least 4 digits", a.substr(0, 8)}, ""},
      {{"events", "-s", "d3"}, 2, {"named \"d3\"", "at least 4 digits"}, ""},
      {{"delete", "zzzz"}, 2, {"named \"zzzz\"", named}, ""},
      {{"delete", "nosuch-key"}, 2, {"named \"nosuch-key\"", named}, ""},
      {{"events", "--session", "nosuch-key"}, 2, {"named \"nosuch-key\"", named}, ""},
      {{"delete", fourFree}, 2, {"named \"" + fourFree + "\"", named}, ""},
      {{"events", "-s", fiveFree}, 2, {"named \"" + fiveFree + "\"", named}, ""},
      {{"delete", "no\x1b]0;such\x07key"}, 2, {"named \"no\uFFFD]0;such\uFFFDkey\"", named}, ""},
      {{"delete", "384B442F"}, 2, {"named \"384B442F\""}, ""},
      // The beginning of two keys: both, with their keys and first prompts.
      {{"delete", "384b442f"}, 2, {"ambiguous", "session \"" + first + "\"", "session \"" + second + "\"", "about first", "about second"}, ""},
      {{"events", "-s", "384b442f-"}, 2, {"ambiguous", "about first", "about second"}, ""},
      // Names of one conversation.
      {{"events", "-s", "384b442f-1"}, 0, {"about first"}, ""},
      {{"events", "-s", "9bcf"}, 0, {"about third"}, ""},
      {{"events", "--session", third}, 0, {"about third"}, ""},
      {{"events", "-s", c.substr(0, 6)}, 0, {"Conversation " + c.substr(0, 8) + " (session 9bcf76ff): about third"}, ""},
      // Keys that share their first 8 characters are shown as far as they differ.
      {{"events"}, 0, {" (session 384b442f-1): about first", " (session 384b442f-9): about second"}, ""},
      {{"delete", "384b442f-9"}, 0, {"Deleted conversation " + CaptureDigest::string(second)}, second},
      {{"delete", a.substr(0, 5)}, 0, {"Deleted conversation " + a}, first},
      {{"delete", third}, 0, {"Deleted conversation " + c}, third},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.arguments[0] + " " + test.arguments.back());
    TempDir copy;
    const std::string folder = copy / "Capture";
    // A recursive copy of the shared folder, so a deletion in one case cannot change the next one.
    fs::copy(root, folder, fs::copy_options::recursive);
    std::map<std::string, std::string> before = snapshot(folder);
    RunResult result = ctl(folder, test.arguments);
    EXPECT_EQ(result.status, test.status) << result.out << result.err;
    const std::string& where = test.status == 0 ? result.out : result.err;
    for (const std::string& text : test.said) EXPECT_NE(where.find(text), std::string::npos) << text << " in " << where;
    // The escape sequence typed in a name must not reach the terminal. The expected message has
    // each control character replaced.
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << "no terminal control from what was typed";
    if (test.status != 0) {
      // A failing name prints nothing on standard output and leaves the copy exactly as it was.
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(snapshot(folder), before);
    }
    for (const std::string& key : {first, second, third}) {
      // Only the key named in gone may be missing, and "" matches no key.
      EXPECT_EQ(fs::exists(eventFile(folder, key)), key != test.gone) << key;
    }
  }
}


// A follower started before the capture folder exists waits for it, as
// tail -F waits for a file: it says so once on standard error, creates
// nothing, and shows the events filed once the folder is there.
TEST(CaptureCtlProgram, FollowWaitsForAFolderThatDoesNotExistYet) {
  // The folder is never created here before the followers start.
  TempDir dir;
  const std::string root = dir / "Capture";
  ChildOptions human;
  human.argv = {ctlPath(), "events", "--follow"};
  human.setEnv["TESSARY_CAPTURE_ROOT"] = root;
  human.setEnv["TZ"] = "UTC";
  ChildOptions raw = human;
  raw.argv = {ctlPath(), "events", "--follow", "--json", "--session", "later"};
  // Both followers start while the folder is still missing.
  ChildProcess follower(human), rawFollower(raw);

  // Both followers print this line once when they start waiting.
  const std::string waiting = "tavix-capturectl: the capture folder " + root +
                              " does not exist yet; waiting for it (\"tavix-capturectl enable\" creates it)\n";
  const std::string appeared = "tavix-capturectl: the capture folder " + root + " has appeared; following it\n";
  EXPECT_EQ(follower.readError(20s), waiting);
  EXPECT_EQ(rawFollower.readError(20s), waiting);
  // Enough time for the followers to check for the folder several times.
  std::this_thread::sleep_for(500ms);  // a few looks
  // symlink_status, so even a dangling link made by a follower would count.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root))) << "a follower creates nothing";
  // Repeated checks must not print the waiting line again.
  EXPECT_EQ(follower.readError(), "") << "said once";

  // Enable creates the folder. The receiver then files the event both followers should show.
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  Receiver receiver(root);
  receiver.event("later", "UserPromptSubmit", "filed once the folder is there");
  // Once the folder appears, the readable follower starts with the column heading, then the
  // conversation heading and the event.
  std::string shown = follower.readLines(3);  // the column heading, the conversation's, the event
  EXPECT_NE(shown.find("UserPromptSubmit  filed once the folder is there\n"), std::string::npos) << shown;
  // The raw follower, filtered to "later", prints only that event.
  EXPECT_EQ(printedPrompts(rawFollower.readLines(1)), std::vector<std::string>{"filed once the folder is there"});
  // The line saying the folder appeared comes on standard error as well.
  EXPECT_EQ(follower.readError(5s), appeared);
  EXPECT_EQ(rawFollower.readError(5s), appeared);

  // Each follower ends with status 0, whichever of the two signals stops it.
  follower.kill(SIGINT);
  EXPECT_EQ(follower.wait(), 0);
  rawFollower.kill(SIGTERM);
  EXPECT_EQ(rawFollower.wait(), 0);

  // Stopped while it waits: status 0, as a follower that was following.
  TempDir other;
  // A second folder that is never created, so this follower is still waiting when it is stopped.
  human.setEnv["TESSARY_CAPTURE_ROOT"] = other / "Capture";
  ChildProcess waiter(human);
  EXPECT_NE(waiter.readError(20s).find("waiting for it"), std::string::npos);
  waiter.kill(SIGINT);
  EXPECT_EQ(waiter.wait(), 0);
  // A follower stopped while waiting has printed nothing on standard output.
  EXPECT_EQ(waiter.readAll(), "");
}

TEST(CaptureCtlProgram, FollowStartsWithTheLastEvents) {
  TempDir dir;
  const std::string root = dir / "Capture";
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  // The receiver stays running across every case, so each follower also sees an event filed after
  // it starts.
  Receiver receiver(root);
  std::vector<json::Value> calls;
  std::vector<std::string> filed;  // every prompt, in the order filed
  // 15 events alternate between "odd" and "even" keys by i % 2. filed keeps their prompts in the
  // order filed, across both conversations.
  for (int i = 1; i <= 15; ++i) {
    filed.push_back("event " + std::to_string(i));
    calls.push_back(promptCall(receiver, i % 2 ? "odd" : "even", filed.back()));
  }
  receiver.batch(calls);

  struct Case {
    std::vector<std::string> options;
    // The number of the last events shown before new ones.
    size_t history;  // how many of the last events are shown before new ones
  };
  // The default shows 10 events. -n 40 asks for more than exist, so the follower shows all of
  // them.
  const std::vector<Case> cases = {{{}, 10}, {{"-n", "3"}, 3}, {{"--lines", "1"}, 1}, {{"-n", "40"}, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "default" : c.options[1]);
    ChildOptions options;
    options.argv = {ctlPath(), "events", "--follow", "--json"};
    options.argv.insert(options.argv.end(), c.options.begin(), c.options.end());
    options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
    ChildProcess follower(options);
    // Capped at what exists. filed grows by one per case: the first case has 15 and shows events
    // 6–15; the -n 40 case, last, has 18 and shows all 18.
    const size_t history = std::min(c.history, filed.size());
    // The last history prompts, oldest first, regardless of which conversation filed them.
    std::vector<std::string> expected(filed.end() - static_cast<ptrdiff_t>(history), filed.end());
    if (history > 0) {
      std::string shown = follower.readLines(history);
      EXPECT_EQ(printedPrompts(shown), expected) << "oldest first, across conversations";
    }
    // The next line is the event filed now: nothing older came after the last ones.
    filed.push_back("live " + std::to_string(filed.size() + 1));
    // The key follows the parity of filed's size. With 16 filed, the new event goes to "even"; the
    // next event is filed under "odd".
    receiver.event(filed.size() % 2 ? "odd" : "even", "UserPromptSubmit", filed.back());
    // The next line must be this new event, so no older event came after the history.
    EXPECT_EQ(printedPrompts(follower.readLines(1)), std::vector<std::string>{filed.back()});
    // Each follower is stopped before the next case starts its own.
    follower.kill(SIGINT);
    EXPECT_EQ(follower.wait(), 0);
  }
  // 15 batch events plus one live event per case: 19, so the last two live prompts are "live 19"
  // and "live 18".
  const int lastLive = static_cast<int>(filed.size());

  // Without --follow, -n keeps the last events and groups them as usual.
  RunResult last = ctl(root, {"events", "-n", "2"});
  // Without --follow, -n 2 keeps the two most recent events across conversations and still groups
  // them under headings.
  ASSERT_EQ(last.status, 0) << last.err;
  std::vector<std::string> rows = splitLines(last.out);
  // Exactly two UserPromptSubmit rows are printed, not two per conversation.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.find("UserPromptSubmit") != std::string::npos; }), 2) << last.out;
  EXPECT_NE(last.out.find("live " + std::to_string(lastLive)), std::string::npos) << last.out;
  EXPECT_NE(last.out.find("live " + std::to_string(lastLive - 1)), std::string::npos) << last.out;
}

// A time after 2001 written as the store writes it (seconds since 2001, the
// shortest decimal text that reads back as the number), as ISO 8601 in UTC:
// its whole seconds, and its first three decimals as the milliseconds.
std::string iso(std::string_view written) {
  // The fraction is taken as text, padded or cut to 3 digits, never rounded. "787653661.4181232"
  // gives "418", ".0019" gives "001", and no point gives "000".
  size_t point = written.find('.');
  std::string fraction = point == std::string_view::npos ? "" : std::string(written.substr(point + 1));
  fraction.resize(3, '0');
  // substr(0, npos) takes the whole text when there is no point. The constant shifts seconds since
  // 2001 onto the epoch gmtime_r counts from.
  time_t seconds = static_cast<time_t>(std::stoll(std::string(written.substr(0, point))) + 978307200);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[32];
  // strftime writes the date and time to whole seconds, and the milliseconds and Z are appended.
  strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &parts);
  // Adding the std::string suffix to the char buffer gives one std::string.
  return buffer + ("." + fraction + "Z");
}
// std::to_chars writes the shortest text that reads back as the same double, the way the store
// writes times. The milliseconds are then cut from that text rather than computed in floating
// point. For example, 760000060.0 becomes "760000060" and then ".000".
std::string iso(double at) {
  char written[64];
  auto end = std::to_chars(written, written + sizeof written, at).ptr;
  return iso(std::string_view(written, static_cast<size_t>(end - written)));
}

TEST(CaptureCtlProgram, JSONLinesStandAloneAndSinceFilters) {
  TempDir dir;
  const std::string root = dir / "Capture";
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  // One receiver files both the early and the late events.
  Receiver receiver(root);
  // Three early events: two in "one" and one in "two".
  receiver.batch({promptCall(receiver, "one", "early 1"), promptCall(receiver, "two", "early 2"),
                  promptCall(receiver, "one", "early 3")});
  // The later events in a later second than every earlier one.
  auto lastAt = [&] {
    // The latest "at" over the lines filed so far in "one" and "two".
    double latest = 0;
    for (const std::string key : {"one", "two"}) {
      for (const std::string& line : lines(eventFile(root, key))) latest = std::max(latest, *json::parse(line).find("at")->asDouble());
    }
    return latest;
  };
  // Waits until the clock is in a later whole second than the last early event, so the filters
  // below that drop milliseconds still separate early from late.
  const double early = lastAt();
  while (std::floor(clock::now()) <= std::floor(early)) std::this_thread::sleep_for(50ms);
  // Two late events: one more in "two", one in a new "three".
  receiver.batch({promptCall(receiver, "two", "late 1"), promptCall(receiver, "three", "late 2")});
  // lateStart becomes the earliest late time: "three"'s only event, or "two"'s line after early if
  // that is earlier.
  double lateStart = 0;
  for (const std::string& line : lines(eventFile(root, "three"))) lateStart = *json::parse(line).find("at")->asDouble();
  for (const std::string& line : lines(eventFile(root, "two"))) {
    double at = *json::parse(line).find("at")->asDouble();
    if (at > early) lateStart = std::min(lateStart, at);
  }

  // Each line: the conversation's digest, the time in ISO 8601, the stored line unchanged.
  RunResult all = ctl(root, {"events", "--json"});
  ASSERT_EQ(all.status, 0) << all.err;
  std::vector<std::string> printed = splitLines(all.out);
  // Five events, one line each.
  ASSERT_EQ(printed.size(), 5u) << all.out;
  std::vector<std::string> expected;
  for (const std::string key : {"one", "two", "three"}) {
    for (const std::string& line : lines(eventFile(root, key))) {
      // Each expected line holds the digest, the session key, the ISO time and then the stored
      // line as it is in the file.
      expected.push_back(R"({"session":")" + CaptureDigest::string(key) + R"(","sessionKey":")" + key + R"(","time":")" +
                         iso(*json::parse(line).find("at")->asDouble()) + R"(","event":)" + line + "}");
    }
  }
  // Both lists are sorted, because this part checks the content of each line, not the order across
  // conversations.
  std::vector<std::string> sortedPrinted = printed;
  std::sort(sortedPrinted.begin(), sortedPrinted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sortedPrinted, expected);

  const std::string lateISO = iso(lateStart);
  // The local form drops the milliseconds. It still selects only the late events because they
  // begin in a later second, and TZ=UTC makes local time equal UTC.
  std::string lateLocal = lateISO.substr(0, 10) + " " + lateISO.substr(11, 8);  // TZ=UTC
  struct Case {
    std::vector<std::string> since;
    std::vector<std::string> prompts;  // sorted
  };
  const std::vector<std::string> everything = {"early 1", "early 2", "early 3", "late 1", "late 2"};
  // Relative times and old dates include every event just filed. A date in 2099 includes none.
  // With -n 1, the single event kept is the last of the two filtered ones.
  const std::vector<Case> cases = {
      {{"--since", lateISO}, {"late 1", "late 2"}},
      {{"--since", lateLocal}, {"late 1", "late 2"}},
      {{"--since", lateISO.substr(0, 19) + "+00:00"}, {"late 1", "late 2"}},
      {{"--since", "1h"}, everything},
      {{"--since", "2h 30m ago"}, everything},
      {{"--since", "yesterday"}, everything},
      {{"--since", "2001-01-01"}, everything},
      {{"--since", "2099-01-01"}, {}},
      {{"--since", "2099-01-01T00:00:00Z"}, {}},
      {{"--since", lateISO, "-n", "1"}, {"late 2"}},
  };
  for (const Case& c : cases) {
    // c.since[1] is the --since value, shown in the trace.
    SCOPED_TRACE(c.since[1]);
    std::vector<std::string> arguments = {"events", "--json"};
    arguments.insert(arguments.end(), c.since.begin(), c.since.end());
    RunResult result = ctl(root, arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> prompts = printedPrompts(result.out);
    // Sorted, since only which events pass the filter is checked.
    std::sort(prompts.begin(), prompts.end());
    EXPECT_EQ(prompts, c.prompts);
  }
}

// The filters and the order of "events", on event files of known times: two
// conversations, the newer one filed between the older one's events.
TEST(CaptureCtlProgram, EventsFiltersAndReverse) {
  TempDir dir;
  const std::string root = dir / "Capture";
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  // Every event time below is an offset from this start, so the expected order of events is known.
  const double start = 760'000'000;  // 2025-01-31, seconds since 2001
  // Builds one stored event line by hand. extra's members are set into the arguments after the
  // three standard ones, so extra can add fields or replace any of them.
  auto line = [&](const std::string& name, double offset, const std::string& key, const std::string& hook,
                  json::Value extra) {
    json::Value arguments = json::Value::object({{"hook_event_name", json::Value::string(hook)},
                                                 {"tavix_session_key", json::Value::string(key)},
                                                 {"prompt_id", json::Value::string(name)}});
    for (const json::Member& member : extra.asObject()) arguments.set(member.key, member.value);
    return json::toString(json::Value::object({{"at", json::Value::number(start + offset)},
                                               {"generation", json::Value::string("g")},
                                               {"tool", json::Value::string("capture_event")},
                                               {"arguments", arguments}})) +
           "\n";
  };
  auto prompt = [](const std::string& text) { return json::Value::object({{"prompt", json::Value::string(text)}}); };
  // alpha's events fall at 0, 60 and 120 seconds, and beta's at 30 and 90, between them.
  writeFile(eventFile(root, "alpha"),
            line("a1", 0, "alpha", "UserPromptSubmit", prompt("Fix the Parser")) +
                line("a2", 60, "alpha", "PostToolUse",
                     json::Value::object({{"tool_name", json::Value::string("Bash")},
                                          {"tool_input", json::Value::object({{"command", json::Value::string("make test")}})},
                                          {"tool_response", json::Value::object({{"stdout", json::Value::string("parser: 3 failures")}})}})) +
                line("a3", 120, "alpha", "Stop", json::Value::object({})));
  writeFile(eventFile(root, "beta"), line("b1", 30, "beta", "UserPromptSubmit", prompt("Write the docs")) +
                                         line("b2", 90, "beta", "UserPromptSubmit", prompt("And the manual page")));
  // alpha's file is dated an hour back, so beta counts as the newer conversation and is listed
  // first, although alpha's events are interleaved with beta's.
  fs::last_write_time(eventFile(root, "alpha"), fs::file_time_type::clock::now() - 1h);

  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> shown;  // the events' names, in the order printed
  };
  // Conversations come newest first, with events oldest first inside each. -r reverses only the
  // order within each conversation. -n 3 keeps the three latest events overall, at 90, 120 and 60,
  // then groups them: b2, a3, a2. --since and --until include the given instant. --event ignores
  // case and takes a comma list, and repeating it adds kinds. --grep matches each text value on
  // its own and never key names, and is case-sensitive without -i.
  const std::vector<Case> cases = {
      {{}, {"b1", "b2", "a1", "a2", "a3"}},
      {{"--reverse"}, {"b2", "b1", "a3", "a2", "a1"}},
      {{"-r", "-n", "3"}, {"b2", "a3", "a2"}},
      {{"--until", iso(start + 60)}, {"b1", "a1", "a2"}},
      {{"--since", iso(start + 30), "--until", iso(start + 90)}, {"b1", "b2", "a2"}},
      {{"--until", "2001-01-01"}, {}},
      {{"--event", "Stop"}, {"a3"}},
      {{"--event", "stop,userpromptsubmit"}, {"b1", "b2", "a1", "a3"}},
      {{"--event", "Stop", "--event", "PostToolUse"}, {"a2", "a3"}},
      {{"--event", "SessionStart"}, {}},
      // Every text of the event is searched, each on its own, and only its texts.
      {{"--grep", "parser"}, {"a2"}},
      {{"--grep", "parser", "-i"}, {"a1", "a2"}},
      {{"-g", "^make test$"}, {"a2"}},
      {{"-g", "the (docs|manual)"}, {"b1", "b2"}},
      {{"-g", "tool_input"}, {}},
      {{"-g", "PARSER", "--ignore-case", "-r", "--event", "UserPromptSubmit"}, {"a1"}},
  };
  for (const Case& c : cases) {
    // The options are joined only for the trace.
    std::string trace;
    for (const std::string& option : c.options) trace += option + " ";
    SCOPED_TRACE(trace);
    std::vector<std::string> arguments = {"events", "--json"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    RunResult result = ctl(root, arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> shown;
    for (const std::string& printed : splitLines(result.out)) {
      json::Value record = json::parse(printed);
      const std::string* name = record.find("event")->find("arguments")->findString("prompt_id");
      shown.push_back(name ? *name : "?");
      // Each line names its conversation by digest and session key.
      const std::string key = name && name->starts_with("a") ? "alpha" : "beta";
      EXPECT_EQ(*record.findString("sessionKey"), key);
      EXPECT_EQ(*record.findString("session"), CaptureDigest::string(key));
    }
    EXPECT_EQ(shown, c.shown) << result.out;
    // People see the same events.
    arguments.erase(arguments.begin() + 1);
    // The same options without --json. Index 1, removed just above, held "--json".
    RunResult forPeople = ctl(root, arguments);
    ASSERT_EQ(forPeople.status, 0) << forPeople.err;
    size_t rows = 0;
    // Every event row starts with its time. All events here are in 2025, so each row begins "
    // 2025-".
    for (const std::string& printed : splitLines(forPeople.out)) rows += printed.starts_with("  2025-") ? 1 : 0;
    EXPECT_EQ(rows, c.shown.size()) << forPeople.out;
    // The notice on standard error appears only when options were given and nothing matched. An
    // empty listing without options prints no notice.
    EXPECT_EQ(forPeople.err, c.shown.empty() && !c.options.empty() ? "No events match the options given.\n" : "");
  }
}

TEST(CaptureCtlProgram, DeleteDryRunRemovesNothing) {
  TempDir dir;
  const std::string root = dir / "Capture";
  makeCaptureFolder(root);
  // The dry run must leave the folder exactly as this snapshot records it.
  const std::map<std::string, std::string> before = snapshot(root);
  RunResult dry = ctl(root, {"delete", "--dry-run", "s"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // The dry run names the conversation by full digest and by the first prompt makeCaptureFolder
  // filed.
  EXPECT_NE(dry.out.find("Would delete conversation " + CaptureDigest::string("s") + ": a prompt\n"), std::string::npos)
      << dry.out;
  // It then names the event file, with its event count.
  EXPECT_NE(dry.out.find("  its events (" + eventFile(root, "s") + ": 1 event, "), std::string::npos) << dry.out;
  EXPECT_TRUE(dry.out.ends_with("Nothing was deleted (--dry-run).\n")) << dry.out;
  EXPECT_EQ(snapshot(root), before);
  // A name that fits nothing fails as the deletion itself would.
  RunResult unknown = ctl(root, {"delete", "--dry-run", "0000"});
  // An unknown name fails with status 2, as a real delete would.
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("no conversation"), std::string::npos) << unknown.err;
  // And then the deletion removes what the dry run named.
  ASSERT_EQ(ctl(root, {"delete", "s"}).status, 0);
  // The real delete then removes the file the dry run named.
  EXPECT_FALSE(fs::exists(eventFile(root, "s")));
}

TEST(CaptureCtlProgram, PageOnATerminalSaysHowToWriteIt) {
  TempDir dir;
  const std::string root = dir / "Capture";
  makeCaptureFolder(root);
  ChildOptions options;
  options.argv = {ctlPath(), "page"};
  options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
  // On a terminal, "page" prints advice instead of the page and exits 2.
  RunResult onTerminal = runOnTerminal(options, 100);
  EXPECT_EQ(onTerminal.status, 2);
  // No "<" appears at all, so no HTML reached the terminal.
  EXPECT_EQ(onTerminal.out.find('<'), std::string::npos) << "no HTML on the terminal: " << onTerminal.out;
  EXPECT_NE(onTerminal.out.find("tavix-capturectl page -o page.html"), std::string::npos) << onTerminal.out;
  EXPECT_NE(onTerminal.out.find("page --open"), std::string::npos) << onTerminal.out;
  // With -o, the page goes to the file, whatever standard output is.
  options.argv = {ctlPath(), "page", "-o", dir / "page.html"};
  // With -o the page is written to the file, even though standard output is a terminal.
  RunResult toFile = runOnTerminal(options, 100);
  EXPECT_EQ(toFile.status, 0) << toFile.out;
  EXPECT_NE(readFile(dir / "page.html").find("<html"), std::string::npos);
}

TEST(CaptureCtlProgram, FollowSaysWhatItWaitsForAndEndsWithItsReader) {
  TempDir dir;
  const std::string root = dir / "Capture";
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  ChildOptions options;
  options.argv = {ctlPath(), "events", "--follow"};
  options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
  ChildProcess follower(options);
  // Capture is on but nothing is filed, so the follower says it is waiting for events.
  EXPECT_EQ(follower.readError(20s), "No events captured in " + root + " yet; waiting for them.\n");
  follower.kill(SIGINT);
  EXPECT_EQ(follower.wait(), 0);

  // Piped into "head -n 1", a follower ends once head has its line, with no
  // event filed after it (the test's timeout is for a follower that never ends).
  {
    // One event, so head gets a line at once.
    Receiver receiver(root);
    receiver.event("s", "UserPromptSubmit");
  }
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"events", "-f"}, {"events", "--follow", "--json"}}) {
    SCOPED_TRACE(command.back());
    // Both forms must end on their own once head closes the pipe. Nothing else is filed to make
    // them write again.
    RunResult result = ctlIntoHead(root, command, dir);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
  }
}

TEST(CaptureCtlProgram, StatusOnAMissingFolder) {
  TempDir dir;
  // Both forms report the state and exit 0: a folder not made yet is capture off.
  RunResult readable = ctl(dir / "Capture", {"status"});
  // A missing folder is not an error: status 0 and nothing on standard error.
  EXPECT_EQ(readable.status, 0) << readable.err;
  EXPECT_EQ(readable.err, "");
  EXPECT_TRUE(readable.out.starts_with("Capture folder: " + dir.path() + "/Capture (does not exist yet; "
                                       "\"tavix-capturectl enable\" creates it)\nCapture:        off"))
      << readable.out;
  RunResult result = ctl(dir / "Capture", {"status", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  json::Value status = json::parse(result.out);
  // The JSON form says the folder does not exist, capture is off, and there are 0 conversations.
  EXPECT_FALSE(status.find("exists")->asBool());
  EXPECT_FALSE(status.find("enabled")->asBool());
  EXPECT_EQ(*status.findString("folder"), dir / "Capture");
  EXPECT_TRUE(status.find("connectedTime")->isNull());
  EXPECT_EQ(status.find("conversations")->numberText(), "0");
  // Asking for the status did not create the folder.
  EXPECT_FALSE(fs::exists(dir / "Capture"));

  makeCaptureFolder(dir / "Capture");
  json::Value present = json::parse(ctl(dir / "Capture", {"status", "--json"}).out);
  EXPECT_TRUE(present.find("exists")->asBool());
  // Once the folder exists, each ISO time must be the stored number written by iso().
  EXPECT_EQ(*present.findString("connectedTime"), iso(*present.find("connectedAt")->asDouble()));
  EXPECT_EQ(*present.findString("lastEventTime"), iso(*present.find("lastEventAt")->asDouble()));
  // The readable status states how many conversations are kept and for how long.
  EXPECT_NE(ctl(dir / "Capture", {"status"}).out.find("Kept:           the 50 most recent conversations of the last 7 days\n"), std::string::npos);
}

// Every row of "events" says what its event was, for each kind of event the
// plug-in's hooks send (with the fields filled in as the client fills them:
// tool inputs and the calls of a step as JSON text), also when an event
// carries no text, and for an event of a kind this tool does not know.
TEST(CaptureCtlProgram, EveryRowSaysWhat) {
  TempDir dir;
  const std::string root = dir / "Capture";
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  Receiver receiver(root);
  // The members every hook sends, with the kind's own fields added after them.
  auto hook = [](const std::string& name, std::vector<json::Member> fields) {
    json::Object members{{"hook_event_name", json::Value::string(name)},
                         {"tavix_session_key", json::Value::string("kinds")},
                         {"tavix_bridge", json::Value::string("claude-device")},
                         {"session_id", json::Value::string("kinds")},
                         {"cwd", json::Value::string("/home/me")}};
    for (json::Member& field : fields) members.push_back(std::move(field));
    return json::Value::object(std::move(members));
  };
  // Every field value is a string, as the client sends them, including JSON text such as tool
  // inputs.
  auto text = [](const std::string& value) { return json::Value::string(value); };
  struct Kind {
    json::Value arguments;
    // The hook name expected in the EVENT column.
    std::string event;  // the EVENT column
    // The expected summary in the WHAT column.
    std::string what;   // the WHAT column
  };
  // One case per kind and content. A tool call shows its tool and main input. A batch of several
  // calls shows their count and names, and a batch of one call shows that call. Each kind whose
  // text is empty gets its own placeholder.
  const std::vector<Kind> kinds = {
      {hook("UserPromptSubmit", {{"prompt", text("Why does the build fail?")}}), "UserPromptSubmit",
       "Why does the build fail?"},
      {hook("PostToolUse", {{"tool_name", text("Read")},
                            {"tool_input", text(R"({"file_path":"/home/me/notes.txt"})")},
                            {"tool_response", text("libfoo 2.3")},
                            {"tool_use_id", text("toolu_1")}}),
       "PostToolUse", "Read: /home/me/notes.txt"},
      {hook("PostToolBatch",
            {{"tool_calls", text(R"([{"tool_name":"Read","tool_input":{"file_path":"/a"},"tool_use_id":"toolu_1"},)"
                                 R"({"tool_name":"Grep","tool_input":{"pattern":"x"},"tool_use_id":"toolu_2"}])")}}),
       "PostToolBatch", "2 tool calls: Read, Grep"},
      {hook("PostToolBatch",
            {{"tool_calls", text(R"([{"tool_name":"Bash","tool_input":{"command":"make test"},"tool_use_id":"toolu_3"}])")}}),
       "PostToolBatch", "Bash: make test"},
      {hook("MessageDisplay", {{"delta", text("Reading notes.txt.")}, {"final", text("true")}}), "MessageDisplay",
       "Reading notes.txt."},
      {hook("MessageDisplay", {{"delta", text("")}, {"final", text("true")}}), "MessageDisplay", "(no text shown)"},
      {hook("Stop", {{"stop_hook_active", text("false")}, {"last_assistant_message", text("Done.")}}), "Stop", "Done."},
      {hook("Stop", {{"stop_hook_active", text("false")}, {"last_assistant_message", text("")}}), "Stop",
       "(end of turn)"},
      {hook("StopFailure", {{"error", text("rate_limit")}, {"error_details", text("429")}}), "StopFailure",
       "rate_limit"},
      {hook("StopFailure", {{"error", text("")}}), "StopFailure", "(turn failed)"},
  };
  std::vector<json::Value> calls;
  for (const Kind& kind : kinds) calls.push_back(kind.arguments);
  // Every kind goes in one batch under the session key "kinds".
  receiver.batch(calls);
  // A kind of event no hook of the plug-in sends, written by hand.
  writeFile(eventFile(root, "unknown"),
            R"({"at":787653661.5,"generation":"g","tool":"capture_event","arguments":{"hook_event_name":"Notification",)"
            R"("session_id":"s","title":"Waiting for input"}})" "\n");

  // The readable listing is what is checked here.
  RunResult shown = ctl(root, {"events"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // Each row: two spaces, the time (19 columns), two spaces, the event (16), two spaces, what.
  std::vector<std::pair<std::string, std::string>> rows;
  for (const std::string& row : splitLines(shown.out)) {
    // Rows start with two spaces. The column heading and other lines are skipped.
    if (!row.starts_with("  ") || row.starts_with("  TIME")) continue;
    // Row layout: 2 spaces, 19 columns of time, 2 spaces, 16 of event and 2 spaces, so EVENT
    // starts at byte 23 and WHAT at byte 41. These byte offsets hold because the time and the hook
    // name are ASCII.
    ASSERT_GT(row.size(), 2u + 19 + 2 + 16 + 2) << "a row without WHAT: \"" << row << "\"";
    std::string event = row.substr(23, 16);
    while (!event.empty() && event.back() == ' ') event.pop_back();
    rows.emplace_back(event, row.substr(41));
  }
  std::vector<std::pair<std::string, std::string>> expected;
  for (const Kind& kind : kinds) expected.emplace_back(kind.event, kind.what);
  expected.emplace_back("Notification", "title: Waiting for input");
  // Both sides are sorted, because the order of conversations and of rows is not what this test
  // checks.
  std::sort(rows.begin(), rows.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows, expected) << shown.out;
}

// JSON times carry the milliseconds of the stored time (cut, never rounded
// up), so that events filed within one second keep their order and each
// time given back to --since includes its event.
TEST(CaptureCtlProgram, JSONTimesCarryTheMilliseconds) {
  TempDir dir;
  const std::string root = dir / "Capture";
  // A real folder, so status and doctor have stored times to report too.
  makeCaptureFolder(root);
  struct Filed {
    const char* at;
    const char* time;
  };
  // Four times within one second, written as their stored text. The expected milliseconds are cut:
  // .9999 gives .999, not the next second.
  const Filed filed[] = {
      {"787653661", "2025-12-17T08:41:01.000Z"},
      {"787653661.0019", "2025-12-17T08:41:01.001Z"},
      {"787653661.4181232", "2025-12-17T08:41:01.418Z"},
      {"787653661.9999", "2025-12-17T08:41:01.999Z"},
  };
  std::string lines;
  for (const Filed& f : filed) {
    // Each line's prompt is its own "at" text, so the printed prompts show which events a filter
    // kept.
    lines += std::string(R"({"at":)") + f.at +
             R"(,"generation":"g","tool":"capture_event","arguments":{"hook_event_name":"UserPromptSubmit","prompt":")" +
             f.at + "\"}}\n";
  }
  // The session key contains a space, and --session must match it exactly.
  writeFile(eventFile(root, "one second"), lines);

  RunResult events = ctl(root, {"events", "--json", "--session", "one second"});
  ASSERT_EQ(events.status, 0) << events.err;
  std::vector<std::string> times;
  for (const std::string& line : splitLines(events.out)) times.push_back(*json::parse(line).findString("time"));
  ASSERT_EQ(times.size(), std::size(filed)) << events.out;
  // Because the milliseconds are cut, each shown time is at or before its event. Given back to
  // --since, it keeps event i and all after it; rounding .9999 up would have dropped that event.
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(times[i], filed[i].time);
    // Given back, the time shown includes its event and those after it.
    RunResult since = ctl(root, {"events", "--json", "--session", "one second", "--since", times[i]});
    std::vector<std::string> expected;
    for (size_t k = i; k < std::size(filed); ++k) expected.push_back(filed[k].at);
    EXPECT_EQ(printedPrompts(since.out), expected) << times[i];
  }

  // Every other ISO time the tool writes in JSON: status and doctor.
  json::Value status = json::parse(ctl(root, {"status", "--json"}).out);
  // Each of the status's numeric times, converted from its stored text, must equal the ISO time
  // beside it.
  for (const char* name : {"enabled", "connected", "lastEvent"}) {
    const json::Value* at = status.find(std::string(name) + "At");
    ASSERT_TRUE(at && at->isNumber()) << name;
    // The number's text is passed to iso(), so the expected milliseconds come from the same digits
    // the tool read.
    EXPECT_EQ(*status.findString(std::string(name) + "Time"), iso(at->numberText())) << name;
  }
  json::Value doctor = json::parse(ctl(root, {"doctor", "--json"}).out);
  int found = 0;
  // doctor's checks may carry any of the three times. Each one found is counted and compared.
  for (const json::Value& check : doctor.find("checks")->asArray()) {
    for (const char* name : {"enabled", "connected", "lastEvent"}) {
      const json::Value* at = check.find(std::string(name) + "At");
      const std::string* time = check.findString(std::string(name) + "Time");
      if (time == nullptr) continue;
      ++found;
      // Where the check also carries the number, the ISO text must match it. The length check
      // below requires the millisecond form.
      if (at) { EXPECT_EQ(*time, iso(at->numberText())) << name; }
      EXPECT_EQ(time->size(), std::string("2025-12-17T08:41:01.418Z").size()) << *time;
    }
  }
  // Exactly three ISO times across all of doctor's checks.
  EXPECT_EQ(found, 3) << json::toString(doctor);
}

TEST(CaptureCtlProgram, LinesTornByAKilledWriterAreSkippedAndCounted) {
  TempDir dir;
  const std::string root = dir / "Capture";
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  // The receiver stays running, so its later event is appended after the torn text.
  Receiver receiver(root);
  receiver.event("s", "UserPromptSubmit", "before");
  // What a writer killed in the middle of its append leaves: part of a line.
  std::string torn = lines(eventFile(root, "s"))[0];
  {
    std::string file = readFile(eventFile(root, "s"));
    // Half of the first line is appended with no LF, as a writer stopped mid-append leaves it.
    writeFile(eventFile(root, "s"), file + torn.substr(0, torn.size() / 2));
  }
  // The receiver's next event ends the torn line, then writes its own.
  receiver.event("s", "Stop", "after");  // ends the torn line, then its own
  {
    std::string file = readFile(eventFile(root, "s"));
    // A second torn piece of 10 characters at the end of the file, with no LF after it.
    writeFile(eventFile(root, "s"), file + torn.substr(0, 10));  // torn again, at the very end
  }
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"events"}, {"events", "--json"}, {"events", "-n", "5"}, {"events", "--session", "s", "--json"}}) {
    SCOPED_TRACE(command.back());
    RunResult result = ctl(root, command);
    // Both torn pieces are skipped, the two whole events are shown, and no placeholder row appears
    // for a torn line.
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("before"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("after"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("not a captured event"), std::string::npos) << result.out;
    // Standard error reports the skipped count, 2 here, once per run, in both output forms.
    EXPECT_EQ(result.err, "tavix-capturectl: skipped 2 lines that are not a whole event (left by a writer that was "
                          "interrupted while filing)\n");
  }
}

// A capture folder named by an empty or relative path depends on where the
// command runs (an empty one is the current folder itself): enable and
// disable name the folder it resolved to and change nothing until the
// person agrees. Any change says which folders it made owner-only.
TEST(CaptureCtlProgram, ARelativeCaptureFolderIsNamedAndConfirmedFirst) {
  struct Case {
    const char* name;
    // The text put in TESSARY_CAPTURE_ROOT.
    const char* setting;  // TESSARY_CAPTURE_ROOT; nullptr: the absolute path of the working folder
    std::vector<std::string> arguments;
    // Typed only once the "[y/N] " question is shown.
    const char* typed;    // at the question on a terminal; nullptr: not on a terminal
    int status;
    // Texts expected in the output. The loop below replaces WORK with the working folder's path.
    std::vector<std::string> said;  // with "WORK" standing for the working folder
  };
  // An empty value is refused even with --yes. A relative value is refused off a terminal unless
  // --yes is given. At the question, "n" ends with 1 and interrupting ends with 130. Accepting
  // makes the folder owner-only and says so. An absolute path is used without asking.
  const std::vector<Case> cases = {
      {"empty", "", {"enable"}, nullptr, 2,
       {"TESSARY_CAPTURE_ROOT is set but empty, which names no capture folder: set it to an absolute path, or unset "
        "it to use the default folder"}},
      {"relative", "cap", {"enable", "--new-generation"}, nullptr, 2,
       {"TESSARY_CAPTURE_ROOT is the relative path \"cap\", which resolves here: the capture folder is WORK/cap.\n",
        "pass --yes"}},
      {"disable", ".", {"disable"}, nullptr, 2, {"the capture folder is WORK.\n", "pass --yes"}},
      {"declined", ".", {"enable"}, "n\r", 1, {"Use WORK as the capture folder", "Nothing was changed."}},
      {"interrupted", ".", {"enable"}, "\x03", 130, {"Use WORK as the capture folder"}},
      {"accepted", ".", {"enable"}, "y\r", 0,
       {"Capture is on in WORK.\n", "Made WORK owner-only: its mode was 0755, now 0700.\n"}},
      {"--yes", ".", {"enable", "--yes"}, nullptr, 0,
       {"the capture folder is WORK.\n", "Capture is on in WORK.\n", "Made WORK owner-only: its mode was 0755, now 0700.\n"}},
      {"empty --yes", "", {"enable", "--yes"}, nullptr, 2, {"TESSARY_CAPTURE_ROOT is set but empty"}},
      {"relative --yes", "./cap/", {"enable", "-y"}, nullptr, 0, {"Capture is on in WORK/cap.\n"}},
      {"absolute", nullptr, {"enable"}, nullptr, 0,
       {"Capture is on in WORK.\n", "Made WORK owner-only: its mode was 0755, now 0700.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string work = dir / "work";
    // The working folder holds the person's own file at mode 0755, so the reported change from
    // 0755 to 0700 is known in advance.
    fs::create_directory(work);
    writeFile(work + "/notes.txt", "the person's own file");
    fs::permissions(work, fs::perms(0755));
    std::map<std::string, std::string> before = snapshot(work);

    ChildOptions options;
    options.argv = {ctlPath()};
    options.argv.insert(options.argv.end(), c.arguments.begin(), c.arguments.end());
    // The absolute case passes the working folder's full path.
    options.setEnv["TESSARY_CAPTURE_ROOT"] = c.setting ? c.setting : work;
    options.setEnv["TZ"] = "UTC";
    // The tool runs inside the working folder, so "cap", "." and "./cap/" resolve there.
    options.workingDirectory = work;
    RunResult result;
    if (c.typed) {
      bool typed = false;
      // The callback sees everything shown so far. It types the answer once, the first time the
      // question appears.
      result = runOnTerminal(options, 200, [&](int terminal, const std::string& shown) {
        if (typed || shown.find("[y/N] ") == std::string::npos) return;
        typed = true;
        ASSERT_EQ(::write(terminal, c.typed, std::strlen(c.typed)), static_cast<ssize_t>(std::strlen(c.typed)));
      });
      // On a terminal, standard output and standard error arrive together, so the same text serves
      // both.
      result.err = result.out;  // one terminal shows both
    } else {
      result = runProgram(options, "");
    }
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    for (std::string text : c.said) {
      // Every WORK in the expected text becomes the working folder's path.
      for (size_t at; (at = text.find("WORK")) != std::string::npos;) text.replace(at, 4, work);
      EXPECT_NE((result.out + result.err).find(text), std::string::npos) << text << " in\n" << result.out << result.err;
    }
    if (c.status != 0) {
      // A refused or declined command leaves the working folder unchanged, including its mode and
      // the person's file.
      EXPECT_EQ(snapshot(work), before) << "nothing changed";
    } else {
      EXPECT_EQ(readFile(work + "/notes.txt"), "the person's own file");
      // A setting containing "cap" points at the subfolder. Otherwise the working folder itself is
      // the capture folder.
      const std::string root = std::string(c.setting ? c.setting : "").find("cap") != std::string::npos ? work + "/cap" : work;
      EXPECT_TRUE(policy(root).find("enabled")->asBool());
    }
  }
}

// A pager that cannot start: the output goes to standard output as without a
// pager, and why to standard error.
TEST(CaptureCtlProgram, APagerThatCannotStart) {
  TempDir dir;
  const std::string root = dir / "Capture";
  makeCaptureFolder(root);
  const std::string errors = dir / "errors";
  // Each variable is tested alone: the tool must name the one it used.
  for (const char* variable : {"PAGER", "TAVIX_PAGER"}) {
    SCOPED_TRACE(variable);
    ChildOptions options;
    // Standard output on the terminal, standard error to a file.
    options.argv = {"/bin/bash", "-c", "exec \"$0\" events 2>\"$CTL_ERRORS\"", ctlPath()};
    options.setEnv["CTL_ERRORS"] = errors;
    options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
    // A pager command with an option, so the whole value appears in the message.
    options.setEnv[variable] = "nonexistent-pager --quit-if-one-screen";
    // The other variable is removed, so only the one under test chooses the pager.
    options.unsetEnv = {std::string(variable) == "PAGER" ? "TAVIX_PAGER" : "PAGER"};
    // exec keeps standard output on the terminal, so the tool tries the pager. Only standard error
    // goes to the file.
    RunResult result = runOnTerminal(options, 100);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("UserPromptSubmit  a prompt\n"), std::string::npos) << result.out;
    // The failure must not surface as a shell's "not found" message; the tool reports it itself.
    EXPECT_EQ(result.out.find("not found"), std::string::npos) << result.out;
    // The message quotes the pager, names the variable, gives the system's reason, and says the
    // output is shown without a pager.
    EXPECT_EQ(readFile(errors), std::string("tavix-capturectl: the pager \"nonexistent-pager --quit-if-one-screen\" (") +
                                    variable +
                                    ") could not be started: No such file or directory; showing the output without it\n");
  }
}

TEST(CaptureCtlProgram, ConfirmationOnATerminal) {
  struct Case {
    const char* typed;
    int status;
    bool cleared;
  };
  // Interrupting gives 130, "n" gives 1, and only "y" clears.
  const Case cases[] = {{"\x03", 130, false}, {"n\r", 1, false}, {"y\r", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TempDir dir;
    const std::string root = dir / "Capture";
    makeCaptureFolder(root);
    std::map<std::string, std::string> before = snapshot(root);
    ChildOptions options;
    options.argv = {ctlPath(), "clear"};
    options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
    bool typed = false;
    // "clear" without --yes on a terminal asks. The callback answers once, when the question
    // appears.
    RunResult result = runOnTerminal(options, 80, [&](int terminal, const std::string& shown) {
      if (typed || shown.find("[y/N] ") == std::string::npos) return;
      typed = true;
      ASSERT_EQ(::write(terminal, c.typed, std::strlen(c.typed)), static_cast<ssize_t>(std::strlen(c.typed)));
    });
    EXPECT_EQ(result.status, c.status) << result.out;
    // Even when interrupted, the output ends with LF.
    EXPECT_TRUE(result.out.ends_with("\n")) << "the shell's prompt comes on a fresh line: " << result.out;
    EXPECT_EQ(fs::exists(eventFile(root, "s")), !c.cleared);
    // If nothing was cleared, the folder is exactly as it was, not just its event file.
    if (!c.cleared) { EXPECT_EQ(snapshot(root), before); }
  }
}

}  // namespace
}  // namespace tavix::testing
