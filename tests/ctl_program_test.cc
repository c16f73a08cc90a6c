// Whole-program tests of tavix-capturectl: the built tool on real capture
// folders, beside live receivers that file events through real pipes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "digest/capture_digest.h"
#include "platform/json.h"
#include "temp_dir.h"

#ifndef TAVIX_CAPTURECTL_BIN
// Both programs are built into the same folder.
#define TAVIX_CAPTURECTL_BIN \
  (std::filesystem::path(TAVIX_CAPTURE_BIN).parent_path() / "tavix-capturectl").string()
#endif

namespace tavix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kUnexpectedType = "Tavix\xE2\x80\x99s capture folder contains an unexpected file type.";

std::string ctlPath() { return TAVIX_CAPTURECTL_BIN; }

// Runs tavix-capturectl on the folder with the arguments; standard input is
// a pipe, never a terminal.
RunResult ctl(const std::string& root, std::vector<std::string> arguments, std::string_view input = "") {
  ChildOptions options;
  options.argv = {ctlPath()};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
  options.setEnv["TZ"] = "UTC";
  return runProgram(options, input, 30s);
}

// A receiver kept running on the folder, answering one request at a time.
class Receiver {
 public:
  explicit Receiver(const std::string& root, const std::string& pluginVersion = "") {
    ChildOptions options;
    options.argv = {TAVIX_CAPTURE_BIN};
    options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
    if (pluginVersion.empty()) {
      options.unsetEnv = {"TESSARY_PLUGIN_VERSION"};
    } else {
      options.setEnv["TESSARY_PLUGIN_VERSION"] = pluginVersion;
    }
    child_ = std::make_unique<ChildProcess>(options);
  }

  std::string request(const std::string& line) {
    child_->write(line + "\n");
    std::string reply = child_->readLines(1);
    EXPECT_NE(reply.find("\"result\""), std::string::npos) << reply;
    return reply;
  }

  void initialize() {
    request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})");
  }

  void event(const std::string& key, const std::string& hook, const std::string& prompt = "a prompt") {
    const std::string id = std::to_string(++id_);
    request(R"({"jsonrpc":"2.0","id":)" + id +
            R"(,"method":"tools/call","params":{"name":"capture_event","arguments":{"hook_event_name":")" + hook +
            R"(","tavix_session_key":")" + key + R"(","prompt_id":"p)" + id + R"(","prompt":")" + prompt +
            R"("}}})");
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  int id_ = 0;
};

std::string eventFile(const std::string& root, const std::string& key) {
  return root + "/events/" + CaptureDigest::string(key) + ".jsonl";
}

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

std::string generationOf(const std::string& line) { return *json::parse(line).findString("generation"); }

json::Value policy(const std::string& root) { return json::parse(readFile(root + "/policy.json")); }

// Everything about a folder that a command could change: every item's
// kind, permissions, size, content and link target, without following links.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> items;
  auto describe = [&](const fs::path& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
    if (S_ISLNK(st.st_mode)) text += " -> " + fs::read_symlink(path).string();
    if (S_ISREG(st.st_mode)) text += " " + readFile(path);
    items[path.string()] = text;
  };
  if (!fs::exists(fs::symlink_status(root))) return items;
  describe(root);
  if (fs::is_directory(fs::symlink_status(root))) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) describe(entry.path());
  }
  return items;
}

// A folder as a receiver and the tool leave it: capture on, one handshake,
// one conversation with one event.
void makeCaptureFolder(const std::string& root) {
  Receiver receiver(root, "1.0.0");
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  receiver.initialize();
  receiver.event("s", "UserPromptSubmit");
}

// ---------------------------------------------------------------------------

TEST(CaptureCtlProgram, ReceiversSeeEachChangeOnTheirNextRequest) {
  TempDir dir;
  const std::string root = dir / "Capture";
  // Two receivers at once, as two client windows would run them.
  Receiver first(root), second(root);

  first.event("a", "UserPromptSubmit");
  EXPECT_TRUE(lines(eventFile(root, "a")).empty()) << "capture is off until it is enabled";

  RunResult enabled = ctl(root, {"enable"});
  ASSERT_EQ(enabled.status, 0) << enabled.err;
  EXPECT_NE(enabled.out.find("Capture is on in " + root), std::string::npos) << enabled.out;
  const std::string generation = *policy(root).findString("generation");
  first.event("a", "UserPromptSubmit");
  second.event("b", "UserPromptSubmit");
  ASSERT_EQ(lines(eventFile(root, "a")).size(), 1u);
  ASSERT_EQ(lines(eventFile(root, "b")).size(), 1u);
  EXPECT_EQ(generationOf(lines(eventFile(root, "a"))[0]), generation);

  ASSERT_EQ(ctl(root, {"disable"}).status, 0);
  first.event("a", "PostToolUse");
  second.event("a", "Stop");
  EXPECT_EQ(lines(eventFile(root, "a")).size(), 1u) << "nothing is filed while capture is off";
  EXPECT_EQ(*policy(root).findString("generation"), generation);

  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  second.event("a", "PostToolUse");
  ASSERT_EQ(lines(eventFile(root, "a")).size(), 2u);
  EXPECT_EQ(generationOf(lines(eventFile(root, "a"))[1]), generation) << "enable keeps the generation";

  ASSERT_EQ(ctl(root, {"enable", "--new-generation"}).status, 0);
  const std::string renewed = *policy(root).findString("generation");
  EXPECT_NE(renewed, generation);
  first.event("a", "Stop");
  EXPECT_EQ(generationOf(lines(eventFile(root, "a"))[2]), renewed);

  // delete by session key, then by the digest that events shows.
  RunResult byKey = ctl(root, {"delete", "a"});
  ASSERT_EQ(byKey.status, 0) << byKey.err;
  EXPECT_EQ(byKey.out, "Deleted conversation " + CaptureDigest::string("a") + ".\n");
  EXPECT_FALSE(fs::exists(eventFile(root, "a")));
  EXPECT_FALSE(fs::exists(root + "/sessions/" + CaptureDigest::string("a") + ".json"));
  ASSERT_EQ(ctl(root, {"delete", CaptureDigest::string("b")}).status, 0);
  EXPECT_FALSE(fs::exists(eventFile(root, "b")));
  second.event("a", "UserPromptSubmit");
  EXPECT_EQ(lines(eventFile(root, "a")).size(), 1u) << "the conversation starts afresh";
  RunResult again = ctl(root, {"delete", "b"});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("nothing to delete"), std::string::npos) << again.out;

  first.event("c", "UserPromptSubmit");
  RunResult cleared = ctl(root, {"clear", "--yes"});
  ASSERT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_NE(cleared.out.find("Cleared 2 conversations"), std::string::npos) << cleared.out;
  EXPECT_TRUE(fs::is_empty(root + "/events"));
  EXPECT_TRUE(fs::is_empty(root + "/sessions"));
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
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);

  RunResult empty = ctl(root, {"status", "--json"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  json::Value before = json::parse(empty.out);
  EXPECT_TRUE(before.find("connectedAt")->isNull());
  EXPECT_TRUE(before.find("pluginVersion")->isNull());
  EXPECT_EQ(before.find("events")->numberText(), "0");
  EXPECT_EQ(ctl(root, {"plugin-older", "9"}).status, 1) << "no stored version is never older";

  {
    Receiver receiver(root, "1.9.2");
    receiver.initialize();
    receiver.event("one", "UserPromptSubmit");
    receiver.event("one", "PostToolUse");
    receiver.event("two", "Stop");
  }
  RunResult result = ctl(root, {"status", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.back(), '\n');
  json::Value status = json::parse(result.out);
  json::Value stored = policy(root);
  json::Value connection = json::parse(readFile(root + "/connection.json"));
  EXPECT_EQ(*status.findString("folder"), root);
  EXPECT_TRUE(status.find("enabled")->asBool());
  EXPECT_EQ(*status.findString("generation"), *stored.findString("generation"));
  EXPECT_EQ(status.find("enabledAt")->asDouble(), stored.find("enabledAt")->asDouble());
  EXPECT_EQ(status.find("connectedAt")->asDouble(), connection.find("connectedAt")->asDouble());
  EXPECT_EQ(status.find("lastEventAt")->asDouble(), connection.find("lastEventAt")->asDouble());
  EXPECT_EQ(*status.findString("lastEvent"), "Stop");
  EXPECT_EQ(*status.findString("pluginVersion"), "1.9.2");
  EXPECT_EQ(status.find("conversations")->numberText(), "2");
  EXPECT_EQ(status.find("events")->numberText(), "3");
  auto bytes = fs::file_size(eventFile(root, "one")) + fs::file_size(eventFile(root, "two"));
  EXPECT_EQ(status.find("bytes")->numberText(), std::to_string(bytes));

  RunResult readable = ctl(root, {"status"});
  ASSERT_EQ(readable.status, 0);
  EXPECT_NE(readable.out.find("Capture:        on\n"), std::string::npos) << readable.out;
  EXPECT_NE(readable.out.find(", plug-in version 1.9.2\n"), std::string::npos) << readable.out;
  EXPECT_NE(readable.out.find("Last event:     Stop, "), std::string::npos) << readable.out;
  EXPECT_NE(readable.out.find("Captured:       2 conversations, 3 events, "), std::string::npos) << readable.out;

  ASSERT_EQ(ctl(root, {"disable"}).status, 0);
  EXPECT_FALSE(json::parse(ctl(root, {"status", "--json"}).out).find("enabled")->asBool());
  EXPECT_NE(ctl(root, {"status"}).out.find("Capture:        off\n"), std::string::npos);

  // The version comparison: digit runs by value.
  EXPECT_EQ(ctl(root, {"plugin-older", "1.10.0"}).status, 0);
  EXPECT_EQ(ctl(root, {"plugin-older", "1.9.2"}).status, 1);
  EXPECT_EQ(ctl(root, {"plugin-older", "1.2.0"}).status, 1);
}

TEST(CaptureCtlProgram, EventsListsNewestConversationFirst) {
  TempDir dir;
  const std::string root = dir / "Capture";
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  {
    Receiver receiver(root);
    receiver.event("older", "UserPromptSubmit", "first question");
    std::this_thread::sleep_for(20ms);  // file modification times one tick apart
    receiver.event("newer", "UserPromptSubmit", "second question");
    receiver.event("newer", "Stop");
  }
  RunResult listed = ctl(root, {"events"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  size_t newer = listed.out.find("Conversation " + CaptureDigest::string("newer"));
  size_t older = listed.out.find("Conversation " + CaptureDigest::string("older"));
  ASSERT_NE(newer, std::string::npos) << listed.out;
  ASSERT_NE(older, std::string::npos) << listed.out;
  EXPECT_LT(newer, older);
  EXPECT_NE(listed.out.find("capture_event          UserPromptSubmit  second question\n"), std::string::npos)
      << listed.out;

  RunResult one = ctl(root, {"events", "--session", "older", "--json"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, readFile(eventFile(root, "older")));
}

TEST(CaptureCtlProgram, FollowPrintsEventsAsAReceiverFilesThem) {
  TempDir dir;
  const std::string root = dir / "Capture";
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  Receiver receiver(root);
  receiver.event("earlier", "UserPromptSubmit", "already there");

  ChildOptions human;
  human.argv = {ctlPath(), "events", "--follow"};
  human.setEnv["TESSARY_CAPTURE_ROOT"] = root;
  ChildProcess follower(human);
  ChildOptions raw = human;
  raw.argv = {ctlPath(), "events", "--follow", "--json", "--session", "live"};
  ChildProcess rawFollower(raw);

  std::string shown = follower.readLines(2);
  EXPECT_NE(shown.find("already there"), std::string::npos) << shown;

  receiver.event("live", "UserPromptSubmit", "filed while following");
  shown = follower.readLines(3);  // a blank line, the heading, the event
  EXPECT_NE(shown.find("Conversation " + CaptureDigest::string("live") + "\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("UserPromptSubmit  filed while following\n"), std::string::npos) << shown;
  EXPECT_EQ(rawFollower.readLines(1), lines(eventFile(root, "live"))[0] + "\n");

  // After clear, the conversation's file is filed anew: read from its start.
  ASSERT_EQ(ctl(root, {"clear", "--yes"}).status, 0);
  std::this_thread::sleep_for(500ms);  // let the followers see the files go
  receiver.event("live", "UserPromptSubmit", "after clearing");
  shown = follower.readLines(1);  // the same conversation: no new heading
  EXPECT_NE(shown.find("UserPromptSubmit  after clearing\n"), std::string::npos) << shown;
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
  EXPECT_EQ(rawFollower.readLines(1), lines(eventFile(root, "live"))[0] + "\n");

  follower.kill(SIGTERM);
  EXPECT_EQ(follower.wait(), 0);
  rawFollower.kill(SIGINT);
  EXPECT_EQ(rawFollower.wait(), 0);
  EXPECT_EQ(follower.readError(), "");
}

// Each error: exit status 2, one explanation on standard error, nothing on
// standard output, and the folder exactly as it was. One CTest test per
// arrangement and command, so the table runs in parallel.
struct ErrorCase {
  const char* name;
  std::function<void(const std::string& dir, const std::string& root)> arrange;
  std::vector<std::vector<std::string>> commands;
  std::string message;
};

const std::vector<ErrorCase>& errorCases() {
  static const std::vector<std::vector<std::string>> everything = {
      {"status"}, {"status", "--json"}, {"events"}, {"events", "--follow"}, {"enable"}, {"enable", "--new-generation"},
      {"disable"}, {"clear", "--yes"}, {"delete", "s"}, {"plugin-older", "1"}};
  static const std::vector<ErrorCase> cases = {
      {"NoFolderYet",
       [](const std::string&, const std::string&) {},
       {{"status"}, {"status", "--json"}, {"events"}, {"events", "--follow"}, {"disable"}, {"clear", "--yes"},
        {"delete", "s"}},
       "does not exist yet"},
      {"FolderIsASymbolicLink",
       [](const std::string& dir, const std::string& root) {
         makeCaptureFolder(dir + "/real");
         fs::create_directory_symlink(dir + "/real", root);
       },
       everything, kUnexpectedType},
      {"EventsIsASymbolicLink",
       [](const std::string& dir, const std::string& root) {
         makeCaptureFolder(root);
         fs::rename(root + "/events", dir + "/elsewhere");
         fs::create_directory_symlink(dir + "/elsewhere", root + "/events");
       },
       everything, kUnexpectedType},
      {"SessionsIsARegularFile",
       [](const std::string&, const std::string& root) {
         makeCaptureFolder(root);
         fs::remove_all(root + "/sessions");
         writeFile(root + "/sessions", "not a folder");
       },
       everything, kUnexpectedType},
      {"EventFileIsASymbolicLink",
       [](const std::string& dir, const std::string& root) {
         makeCaptureFolder(root);
         std::string file = eventFile(root, "s");
         fs::rename(file, dir + "/moved.jsonl");
         fs::create_symlink(dir + "/moved.jsonl", file);
       },
       {{"status"}, {"events"}, {"events", "--follow"}, {"clear"}},
       kUnexpectedType},
      {"PolicyIsNotJSON",
       [](const std::string&, const std::string& root) {
         makeCaptureFolder(root);
         writeFile(root + "/policy.json", "{\"enabled\":tru");
       },
       {{"status"}, {"enable"}, {"disable"}, {"clear", "--yes"}},
       "policy.json could not be read"},
      {"PolicyLacksARequiredKey",
       [](const std::string&, const std::string& root) {
         makeCaptureFolder(root);
         writeFile(root + "/policy.json", R"({"enabled":true,"generation":"g"})");
       },
       {{"status"}, {"enable"}, {"disable"}, {"clear", "--yes"}},
       "policy.json could not be read"},
      {"PolicyIsTooLarge",
       [](const std::string&, const std::string& root) {
         makeCaptureFolder(root);
         writeFile(root + "/policy.json", std::string(4'000'001, ' '));
       },
       {{"status"}, {"enable"}, {"disable"}, {"clear", "--yes"}},
       "A capture file is too large to read."},
      {"PolicyIsASymbolicLinkToAValidPolicy",
       [](const std::string& dir, const std::string& root) {
         makeCaptureFolder(root);
         fs::rename(root + "/policy.json", dir + "/policy.json");
         fs::create_symlink(dir + "/policy.json", root + "/policy.json");
       },
       {{"status"}, {"enable"}, {"enable", "--new-generation"}, {"disable"}, {"clear", "--yes"}},
       kUnexpectedType},
      {"ConnectionRecordIsNotJSON",
       [](const std::string&, const std::string& root) {
         makeCaptureFolder(root);
         writeFile(root + "/connection.json", "[");
       },
       {{"plugin-older", "2"}},
       "connection.json could not be read"},
      {"ClearWithNobodyToConfirm",
       [](const std::string&, const std::string& root) { makeCaptureFolder(root); },
       {{"clear"}},
       "pass --yes"},
      {"CommandLineDoesNotParse",
       [](const std::string&, const std::string& root) { makeCaptureFolder(root); },
       {{}, {"bogus"}, {"status", "--bogus"}, {"delete"}, {"delete", "a", "b"}, {"plugin-older"}, {"--json"}},
       "tavix-capturectl"},
  };
  return cases;
}

// One arrangement and one command line of it.
struct ErrorRun {
  size_t caseIndex;
  size_t commandIndex;
};

std::vector<ErrorRun> errorRuns() {
  std::vector<ErrorRun> runs;
  for (size_t c = 0; c < errorCases().size(); ++c) {
    for (size_t k = 0; k < errorCases()[c].commands.size(); ++k) runs.push_back({c, k});
  }
  return runs;
}

std::string errorRunName(const ::testing::TestParamInfo<ErrorRun>& info) {
  const ErrorCase& c = errorCases()[info.param.caseIndex];
  std::string name = std::string(c.name) + "_";
  const std::vector<std::string>& command = c.commands[info.param.commandIndex];
  if (command.empty()) name += "nothing";
  for (const std::string& word : command) {
    std::string_view bare = word;
    while (!bare.empty() && bare.front() == '-') bare.remove_prefix(1);
    for (char ch : bare) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    name += '_';
  }
  while (name.back() == '_') name.pop_back();
  return name;
}

void PrintTo(const ErrorRun& run, std::ostream* out) {
  *out << errorCases()[run.caseIndex].name << " #" << run.commandIndex;
}

class CaptureCtlError : public ::testing::TestWithParam<ErrorRun> {};

TEST_P(CaptureCtlError, LeavesTheFolderUnchanged) {
  const ErrorCase& c = errorCases()[GetParam().caseIndex];
  const std::vector<std::string>& command = c.commands[GetParam().commandIndex];
  TempDir dir;
  const std::string root = dir / "Capture";
  c.arrange(dir.path(), root);
  std::map<std::string, std::string> before = snapshot(dir.path());
  RunResult result = ctl(root, command);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  EXPECT_EQ(snapshot(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureCtlError, ::testing::ValuesIn(errorRuns()), errorRunName);

TEST(CaptureCtlProgram, EveryCommandHasHelp) {
  TempDir dir;
  for (const char* command : {"status", "enable", "disable", "clear", "delete", "events", "plugin-older"}) {
    RunResult result = ctl(dir / "Capture", {command, "--help"});
    EXPECT_EQ(result.status, 0) << command;
    EXPECT_NE(result.out.find(std::string("Usage: tavix-capturectl ") + command), std::string::npos) << result.out;
  }
  RunResult top = ctl(dir / "Capture", {"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("here " + dir.path() + "/Capture."), std::string::npos) << top.out;
  EXPECT_FALSE(fs::exists(dir / "Capture"));
}

}  // namespace
}  // namespace tavix::testing
