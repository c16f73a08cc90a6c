// "tavix-capturectl doctor", the built program, on folders that real
// receivers have used as a person's day leaves them: capture working, a
// health check after a conversation, a session while capture was off, a
// receiver registered or run by hand, an empty folder setting, several
// problems at once. The receiver it checks is the built one beside it; the
// client's configuration folder is one of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "json/json.h"
#include "temp_dir.h"

namespace tavix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";
const std::string kStop =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"capture_event","arguments":{"tavix_session_key":"s-1","hook_event_name":"Stop","last_assistant_message":"Done."}}})";
// Calls the model may make on a receiver registered by hand: neither is a
// hook's event.
const std::string kIncompleteEvent =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"capture_event","arguments":{"hook_event_name":"Stop","note":"from the model"}}})";
const std::string kReview =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"submit_review","arguments":{"question":"Is it done?","answer":"Yes."}}})";

// A user other than the one the tests run as (root), who owns what another
// user left in the folder.
constexpr uid_t kOtherUser = 65534;

// One place a test runs doctor in: the capture folder, the client's
// configuration folder and a project folder to run from.
struct Place {
  TempDir dir;
  std::string root = dir / "Capture";
  std::string config = dir / "claude-config";
  std::string project = dir / "project";
  Place() {
    fs::create_directories(config);
    fs::create_directories(project);
  }
};

RunResult ctl(const Place& place, std::vector<std::string> arguments, const std::string* root = nullptr) {
  ChildOptions options;
  options.argv = {TAVIX_CAPTURECTL_BIN};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.setEnv["TESSARY_CAPTURE_ROOT"] = root ? *root : place.root;
  options.setEnv["CLAUDE_CONFIG_DIR"] = place.config;
  options.setEnv["TZ"] = "UTC";
  options.workingDirectory = place.project;
  return runProgram(options, "", 30s);
}

// A client's session: the receiver started by the plug-in (with its
// version) or by hand (without), fed these lines.
void session(const Place& place, const std::vector<std::string>& lines, bool plugin = true) {
  ChildOptions options;
  options.argv = {TAVIX_CAPTURE_BIN};
  options.setEnv["TESSARY_CAPTURE_ROOT"] = place.root;
  if (plugin) {
    options.setEnv["TESSARY_PLUGIN_VERSION"] = "1.0.0";
  } else {
    options.unsetEnv.push_back("TESSARY_PLUGIN_VERSION");
  }
  std::string input;
  for (const std::string& line : lines) input += line + "\n";
  RunResult run = runProgram(options, input, 30s);
  ASSERT_EQ(run.status, 0) << run.err;
}

void enable(const Place& place) { ASSERT_EQ(ctl(place, {"enable"}).status, 0); }
void disable(const Place& place) { ASSERT_EQ(ctl(place, {"disable"}).status, 0); }

// The client's record of a failed start of the plug-in's server, made
// `minutesAgo` minutes ago, as the client writes it.
void failedStart(const Place& place, int minutesAgo) {
  auto at = std::chrono::system_clock::now() - std::chrono::minutes(minutesAgo);
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  writeFile(place.config + "/mcp-needs-auth-cache.json",
            R"({"plugin:tavix:capture":{"timestamp":)" + std::to_string(ms) + R"(,"id":"7b66b608837b3cba"}})");
}

// Every item under the folder with its mode and contents, to see that
// doctor changed nothing.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> items;
  if (!fs::exists(folder)) return items;
  struct stat own {};
  lstat(folder.c_str(), &own);
  items["."] = std::to_string(own.st_mode);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat status {};
    lstat(entry.path().c_str(), &status);
    items[entry.path().string()] =
        std::to_string(status.st_mode) + " " + (S_ISREG(status.st_mode) ? readFile(entry.path().string()) : "");
  }
  return items;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  return lines;
}

TEST(DoctorProgram, VerdictsOnFoldersAsADayLeavesThem) {
  struct Row {
    const char* name;
    std::function<void(Place&)> setUp;
    int status;
    // The check lines, as printed, in order (each up to its first words).
    std::vector<std::string> checks;
    std::vector<std::string> problems;  // --json's "problems", in order
    std::vector<std::string> says;      // pieces of the text output
    std::vector<std::string> never;     // pieces it must not hold
  };
  const std::vector<Row> rows = {
      {"working, with a failed start the client no longer remembers",
       [](Place& p) {
         enable(p);
         session(p, {kInitialize, kStop});
         failedStart(p, 20);
       },
       0,
       {"  ok       folder", "  ok       policy     capture on since ", "  ok       receiver",
        "  ok       client     no recent failed start", "  ok       handshake", "  ok       events     last hook event at "},
       {},
       {"All is well: capture is on and the hooks are sending events."},
       {"PROBLEM"}},
      {"a plug-in handshake and never an event",
       [](Place& p) {
         enable(p);
         session(p, {kInitialize});
       },
       1,
       {"  ok       folder", "  ok       policy", "  ok       receiver", "  ok       client", "  ok       handshake",
        "  PROBLEM  events     none from hooks"},
       {"events"},
       {"no hooks are sending it events", "\nFix: "},
       {"the receiver was registered by hand"}},
      {"a health check (claude mcp list) after a conversation",
       [](Place& p) {
         enable(p);
         session(p, {kInitialize, kStop});
         session(p, {kInitialize});
       },
       0,
       {"  ok       folder", "  ok       policy", "  ok       receiver", "  ok       client", "  ok       handshake",
        "  ok       events     waiting for a conversation: hooks sent events until "},
       {},
       {"All is well: capture is on, waiting for a conversation."},
       {"PROBLEM"}},
      {"a session while capture was off, then capture switched on",
       [](Place& p) {
         enable(p);
         disable(p);
         session(p, {kInitialize, kStop});
         enable(p);
       },
       0,
       {"  ok       folder", "  ok       policy", "  ok       receiver", "  ok       client", "  ok       handshake",
        "  ok       events     waiting for a conversation: the last handshake"},
       {},
       {"came before capture was switched on", "All is well: capture is on, waiting for a conversation."},
       {"PROBLEM"}},
      {"the receiver run by hand after the plug-in's events",
       [](Place& p) {
         enable(p);
         session(p, {kInitialize, kStop});
         session(p, {kInitialize}, /*plugin=*/false);
       },
       0,
       {"  ok       folder", "  ok       policy", "  ok       receiver", "  ok       client",
        "  ok       handshake  ", "  ok       events     waiting for a conversation"},
       {},
       {"no plug-in version", "All is well"},
       {"the receiver was registered by hand", "PROBLEM"}},
      {"registered by hand, with calls the model made",
       [](Place& p) {
         enable(p);
         session(p, {kInitialize, kIncompleteEvent, kReview}, /*plugin=*/false);
       },
       1,
       {"  ok       folder", "  ok       policy", "  ok       receiver", "  ok       client", "  ok       handshake",
        "  PROBLEM  events     none from hooks; registered by hand"},
       {"events"},
       {"the receiver was registered by hand", "claude mcp remove tavix"},
       {"All is well"}},
      {"a failed start the client remembers",
       [](Place& p) {
         enable(p);
         session(p, {kInitialize, kStop});
         failedStart(p, 2);
       },
       1,
       {"  ok       folder", "  ok       policy", "  ok       receiver", "  PROBLEM  client     a failed start at ",
        "  ok       handshake", "  ok       events"},
       {"client"},
       {"claude remembers that it could not start the receiver", "type /mcp, choose plugin:tavix:capture and Reconnect",
        "mcp-needs-auth-cache.json"},
       {"All is well"}},
      {"several problems at once, the most basic first",
       [](Place& p) {
         enable(p);
         session(p, {kInitialize});
         disable(p);
         chmod(p.root.c_str(), 0755);
         failedStart(p, 1);
       },
       1,
       {"  PROBLEM  folder     ", "  PROBLEM  policy     capture is off", "  ok       receiver",
        "  PROBLEM  client", "  ok       handshake"},
       {"folder", "policy", "client"},
       {"3 problems, the most basic first:", "has mode 0755", "Capture is switched off", "claude remembers"},
       {"no hooks are sending"}},
      {"a capture folder that belongs to another user",
       [](Place& p) {
         enable(p);
         session(p, {kInitialize, kStop});
         ASSERT_EQ(chown(p.root.c_str(), kOtherUser, kOtherUser), 0);
       },
       1,
       {"  PROBLEM  folder     ", "  ok       policy", "  ok       receiver", "  ok       client", "  ok       handshake",
        "  ok       events"},
       {"folder"},
       {" belongs to ",
        ", not to you (root): the receiver refuses it as an unexpected file type, so nothing is captured: every "
        "handshake is answered with \"Tavix\xE2\x80\x99s capture folder could not be opened.\"",
        "Fix: Make it yours: \"sudo chown -R root "},
       {"files only into your own folder", "/events", "/policy.json"}},
      {"an event file with a second name and a record of another user's, each named",
       [](Place& p) {
         enable(p);
         session(p, {kInitialize, kStop});
         for (const auto& entry : fs::directory_iterator(p.root + "/events")) {
           fs::create_hard_link(entry.path(), p.dir / "elsewhere.jsonl");
         }
         ASSERT_EQ(chown((p.root + "/connection.json").c_str(), kOtherUser, kOtherUser), 0);
       },
       1,
       {"  PROBLEM  folder     ", "  PROBLEM  folder     ", "  ok       policy", "  ok       receiver",
        "  ok       client", "  PROBLEM  handshake"},
       {"folder", "folder", "handshake"},
       {"3 problems, the most basic first:", "/connection.json belongs to ", ".jsonl has 2 links",
        "so that conversation is not filed: each of its events is answered with \"Tavix could not save this capture "
        "event.", "Fix: Give it a name of its own: \"cp -p "},
       {"All is well"}},
      {"a missing folder", [](Place&) {}, 1, {"  PROBLEM  folder     missing", "  ok       receiver", "  ok       client"},
       {"folder"}, {"does not exist"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Place place;
    row.setUp(place);
    std::map<std::string, std::string> before = snapshot(place.root);

    RunResult text = ctl(place, {"doctor"});
    EXPECT_EQ(text.status, row.status) << text.out << text.err;
    std::vector<std::string> lines = linesOf(text.out);
    ASSERT_GT(lines.size(), row.checks.size()) << text.out;
    EXPECT_EQ(lines[0], "Capture folder: " + place.root);
    for (size_t i = 0; i < row.checks.size(); ++i) {
      EXPECT_EQ(lines[1 + i].substr(0, row.checks[i].size()), row.checks[i]) << text.out;
    }
    for (const std::string& piece : row.says) EXPECT_NE(text.out.find(piece), std::string::npos) << piece << "\n" << text.out;
    for (const std::string& piece : row.never) EXPECT_EQ(text.out.find(piece), std::string::npos) << piece << "\n" << text.out;
    EXPECT_EQ(text.err, "");

    RunResult json = ctl(place, {"doctor", "--json"});
    EXPECT_EQ(json.status, row.status) << json.err;
    json::Value result = json::parse(json.out);
    std::vector<std::string> problems;
    for (const json::Value& name : result.find("problems")->asArray()) problems.push_back(name.asString());
    EXPECT_EQ(problems, row.problems) << json.out;
    const json::Value* problem = result.find("problem");
    ASSERT_NE(problem, nullptr) << json.out;
    if (row.problems.empty()) {
      EXPECT_TRUE(problem->isNull()) << json.out;
    } else {
      EXPECT_EQ(problem->isString() ? problem->asString() : "(null)", row.problems.front()) << json.out;
    }
    EXPECT_EQ(result.find("checks")->asArray().size(), row.checks.size()) << json.out;
    EXPECT_EQ(snapshot(place.root), before) << "doctor changed the folder";
  }
}

// The policy line shows when capture was last switched on, not when the
// generation began.
TEST(DoctorProgram, ThePolicyShowsWhenCaptureWasLastSwitchedOn) {
  Place place;
  enable(place);
  disable(place);
  std::this_thread::sleep_for(20ms);
  enable(place);
  json::Value result = json::parse(ctl(place, {"doctor", "--json"}).out);
  const json::Value& policy = result.find("checks")->asArray().at(1);
  ASSERT_EQ(*policy.findString("check"), "policy");
  EXPECT_GT(*policy.findString("switchedOnTime"), *policy.findString("enabledTime")) << json::toString(policy);
}

// An empty TESSARY_CAPTURE_ROOT, in a project folder of the person's own
// with a "turns" folder: doctor names the variable first, tells nobody to
// chmod the working folder, looks at what does not need a folder, and
// leaves the project as it was.
TEST(DoctorProgram, AnEmptyFolderSettingIsNamedAndTheWorkingFolderLeftAlone) {
  Place place;
  fs::create_directories(place.project + "/turns/2024");
  writeFile(place.project + "/turns/2024/notes.md", "mine\n");
  chmod(place.project.c_str(), 0755);
  std::map<std::string, std::string> before = snapshot(place.project);
  const std::string empty;

  RunResult text = ctl(place, {"doctor"}, &empty);
  EXPECT_EQ(text.status, 1) << text.out << text.err;
  std::vector<std::string> lines = linesOf(text.out);
  ASSERT_GT(lines.size(), 3u) << text.out;
  const std::string setting = "  PROBLEM  setting    TESSARY_CAPTURE_ROOT is empty", receiver = "  ok       receiver";
  EXPECT_EQ(lines[1].substr(0, setting.size()), setting) << text.out;
  EXPECT_EQ(lines[2].substr(0, receiver.size()), receiver) << text.out;
  EXPECT_NE(text.out.find("TESSARY_CAPTURE_ROOT is set but empty, which names no capture folder"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("unset TESSARY_CAPTURE_ROOT"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("chmod"), std::string::npos) << text.out;

  json::Value result = json::parse(ctl(place, {"doctor", "--json"}, &empty).out);
  EXPECT_EQ(*result.findString("problem"), "setting");
  EXPECT_EQ(snapshot(place.project), before) << "doctor changed the working folder";

  // The other commands refuse the setting outright.
  RunResult status = ctl(place, {"status"}, &empty);
  EXPECT_EQ(status.status, 2);
  EXPECT_NE(status.err.find("TESSARY_CAPTURE_ROOT is set but empty"), std::string::npos) << status.err;
}

// A relative setting names a folder here, which doctor looks at, but the
// plug-in refuses it: doctor says so first.
TEST(DoctorProgram, ARelativeFolderSettingIsAProblemOfItsOwn) {
  Place place;
  enable(place);
  session(place, {kInitialize, kStop});
  const std::string relative = "../Capture";
  RunResult text = ctl(place, {"doctor"}, &relative);
  EXPECT_EQ(text.status, 1) << text.out << text.err;
  EXPECT_NE(text.out.find("  PROBLEM  setting    TESSARY_CAPTURE_ROOT is the relative path ../Capture"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("the plug-in refuses it"), std::string::npos) << text.out;
  json::Value result = json::parse(ctl(place, {"doctor", "--json"}, &relative).out);
  std::vector<std::string> problems;
  for (const json::Value& name : result.find("problems")->asArray()) problems.push_back(name.asString());
  EXPECT_EQ(problems, std::vector<std::string>{"setting"}) << json::toString(result);
  EXPECT_EQ(*result.findString("folder"), place.root);
}

}  // namespace
}  // namespace tavix::testing
