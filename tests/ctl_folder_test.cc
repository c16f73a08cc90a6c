// Whole-program tests of tavix-capturectl against what a capture folder can
// hold besides what a receiver files: event files removed or replaced while
// they are followed, file names and stored fields that hold terminal escape
// sequences or are not UTF-8, and more conversations than the process may
// open descriptors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "digest/capture_digest.h"
#include "json/json.h"
#include "text/unicode_text.h"
#include "temp_dir.h"

namespace tavix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kUnexpectedType = "Tavix\xE2\x80\x99s capture folder contains an unexpected file type.";

ChildOptions ctlOptions(const std::string& root, const std::vector<std::string>& arguments) {
  ChildOptions options;
  options.argv = {TAVIX_CAPTURECTL_BIN};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
  options.setEnv["TZ"] = "UTC";
  options.setEnv["TAVIX_PAGER"] = "cat";  // the output itself, not a pager's
  return options;
}

RunResult ctl(const std::string& root, const std::vector<std::string>& arguments) {
  return runProgram(ctlOptions(root, arguments), "", 30s);
}

// A receiver on the folder, filing one batch of calls at a time.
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

  void initialize() {
    send({initializeRequest(0)});
  }

  // Files one capture_event call per arguments object.
  void file(const std::vector<json::Value>& calls) {
    std::vector<std::string> lines;
    for (const json::Value& arguments : calls) {
      lines.push_back(json::toString(json::Value::object(
          {{"jsonrpc", json::Value::string("2.0")},
           {"id", json::Value::number(int64_t{++id_})},
           {"method", json::Value::string("tools/call")},
           {"params",
            json::Value::object({{"name", json::Value::string("capture_event")}, {"arguments", arguments}})}})));
    }
    send(lines);
  }

 private:
  void send(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines) bytes += line + "\n";
    child_->write(bytes);
    std::string replies = child_->readLines(lines.size());
    ASSERT_EQ(std::count(replies.begin(), replies.end(), '\n'), static_cast<ptrdiff_t>(lines.size())) << replies;
  }

  std::unique_ptr<ChildProcess> child_;
  int id_ = 0;
};

json::Value prompt(const std::string& key, const std::string& text, const std::string& hook = "UserPromptSubmit") {
  json::Value arguments = json::Value::object(
      {{"hook_event_name", json::Value::string(hook)}, {"prompt", json::Value::string(text)}});
  if (!key.empty()) arguments.mutableObject().push_back({"tavix_session_key", json::Value::string(key)});
  return arguments;
}

std::vector<json::Value> prompts(const std::string& key, const std::string& stem, int count) {
  std::vector<json::Value> calls;
  for (int i = 1; i <= count; ++i) calls.push_back(prompt(key, stem + " " + std::to_string(i)));
  return calls;
}

std::string eventFile(const std::string& root, const std::string& key) {
  return root + "/events/" + CaptureDigest::string(key) + ".jsonl";
}

// One stored event line with the prompt, as a receiver files it.
std::string eventLine(const std::string& text, double at = 819200000.5) {
  return json::toString(json::Value::object(
             {{"at", json::Value::number(at)},
              {"generation", json::Value::string("00000000-0000-4000-8000-000000000000")},
              {"tool", json::Value::string("capture_event")},
              {"arguments", prompt("", text)}})) +
         "\n";
}

// The prompts of the JSON lines printed, in order; a line that is not an
// event record fails the test.
std::vector<std::string> printedPrompts(const std::string& out) {
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    json::Value record;
    try {
      record = json::parse(line);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not JSON: " << line;
      continue;
    }
    const json::Value* event = record.find("event");
    const json::Value* arguments = event ? event->find("arguments") : nullptr;
    const std::string* text = arguments ? arguments->findString("prompt") : nullptr;
    found.push_back(text ? *text : "");
  }
  return found;
}

// ---------------------------------------------------------------------------

// A follower keeps showing a conversation whose file is removed and filed
// anew, or replaced by another file, from the new file's start, as tail -F
// does: every event filed afterwards is shown once, in order.
TEST(CaptureCtlFolder, FollowReadsAFileFiledAnewFromItsStart) {
  struct Case {
    const char* name;
    // Removes or replaces the conversation "live"; answers the prompts it
    // put into the new file itself.
    std::function<std::vector<std::string>(const std::string& root, Receiver& receiver)> replace;
  };
  const std::vector<Case> cases = {
      {"clear", [](const std::string& root, Receiver&) {
         EXPECT_EQ(ctl(root, {"clear", "--yes"}).status, 0);
         return std::vector<std::string>{};
       }},
      {"delete", [](const std::string& root, Receiver&) {
         EXPECT_EQ(ctl(root, {"delete", "live"}).status, 0);
         return std::vector<std::string>{};
       }},
      {"retention", [](const std::string& root, Receiver& receiver) {
         // Eight days old: the next prompt of another conversation prunes it.
         fs::last_write_time(eventFile(root, "live"), fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
         receiver.file({prompt("other", "prunes the old one")});
         EXPECT_FALSE(fs::exists(eventFile(root, "live")));
         return std::vector<std::string>{};
       }},
      {"removed by another program", [](const std::string& root, Receiver&) {
         fs::remove(eventFile(root, "live"));
         return std::vector<std::string>{};
       }},
      {"replaced by a longer file", [](const std::string& root, Receiver&) {
         // A copy put in its place whole, as a sync tool renames it there.
         std::string bytes;
         std::vector<std::string> shown;
         for (int i = 1; i <= 6; ++i) {
           shown.push_back("copied " + std::to_string(i));
           bytes += eventLine(shown.back() + std::string(200, '.'), 819200000.5 + i);
           shown.back() += std::string(200, '.');
         }
         writeFile(root + "/events/copy.tmp", bytes);
         fs::rename(root + "/events/copy.tmp", eventFile(root, "live"));
         return shown;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir / "Capture";
    ASSERT_EQ(ctl(root, {"enable"}).status, 0);
    Receiver receiver(root);
    receiver.file(prompts("live", "before", 3));

    ChildProcess follower(ctlOptions(root, {"events", "--follow", "--json", "--session", "live"}));
    EXPECT_EQ(printedPrompts(follower.readLines(3)), (std::vector<std::string>{"before 1", "before 2", "before 3"}));

    std::vector<std::string> expected = c.replace(root, receiver);
    // Filed at once, so that the new file outgrows the old one before the
    // follower looks again.
    receiver.file(prompts("live", "after", 10));
    for (int i = 1; i <= 10; ++i) expected.push_back("after " + std::to_string(i));
    EXPECT_EQ(printedPrompts(follower.readLines(expected.size(), 10s)), expected);

    // Nothing more, nothing twice: the next event is the next line shown.
    receiver.file({prompt("live", "last")});
    EXPECT_EQ(printedPrompts(follower.readLines(1, 10s)), std::vector<std::string>{"last"});
    follower.kill(SIGINT);
    EXPECT_EQ(follower.wait(), 0);
    EXPECT_EQ(follower.readError(), "");
  }
}

// Characters that would act on a terminal instead of being shown: C0
// controls but LF, DEL, C1 controls, bidirectional overrides and isolates;
// and bytes that are not UTF-8. Each one found is described.
std::vector<std::string> actingOnTerminal(const std::string& shown) {
  std::vector<std::string> found;
  if (!text::isValidUtf8(shown)) {
    found.push_back("bytes that are not UTF-8");
    return found;
  }
  for (size_t i = 0; i < shown.size();) {
    unsigned char c = static_cast<unsigned char>(shown[i]);
    size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t point = length == 1 ? c : c & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(shown[i + k]) & 0x3F);
    bool acting = (point < 0x20 && point != '\n') || (point >= 0x7F && point <= 0x9F) ||
                  (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
    if (acting) {
      char text[64];
      std::snprintf(text, sizeof text, "U+%04X at %zu", static_cast<unsigned>(point), i);
      found.push_back(text + (": ..." + shown.substr(i >= 20 ? i - 20 : 0, 40) + "..."));
    }
    i += length;
  }
  return found;
}

// What a folder can hold that no receiver would write there, and where
// tavix-capturectl shows it: names of event files and stored fields with
// escape sequences (clearing the screen, writing the clipboard with OSC 52),
// C1 controls, bidirectional overrides, bytes that are not UTF-8, and a name
// made to forge a second record in JSON output. Every command is read
// through a real terminal: nothing in it may act on the terminal, and JSON
// output holds exactly one record per stored event.
TEST(CaptureCtlFolder, NothingFromTheFolderReachesTheTerminalRaw) {
  TempDir dir;
  // The folder's own path too, as error messages and status show it.
  const std::string root = dir / "Capture\x1b]0;title\x07";
  const std::string osc52 = "\x1b]52;c;aGVsbG8=\x07";
  // A session key, shown beside each heading's digest and in JSON output.
  const std::string hostileKey = "\x1b[2J" "\xc2\x9b" "k" "\xe2\x80\xae" "ey";
  {
    ASSERT_EQ(ctl(root, {"enable"}).status, 0);
    Receiver receiver(root, "\x1b[2J" "9.9" "\xc2\x9b" "1m");
    receiver.initialize();
    receiver.file({prompt("k", "an ordinary prompt"), prompt(hostileKey, "a hostile key"),
                   // Any call can name any event: without a session key it is
                   // still filed, and becomes the folder's "lastEvent".
                   prompt("", "clipboard", osc52)});
  }
  // A generation written by another program.
  {
    json::Value policy = json::parse(readFile(root + "/policy.json"));
    for (json::Member& member : policy.mutableObject()) {
      if (member.key == "generation") member.value = json::Value::string("\x1b[2J" "gen" "\xe2\x80\xae" "eration");
    }
    writeFile(root + "/policy.json", json::toString(policy));
  }
  const std::vector<std::string> hostileNames = {
      "\x1b[2J" "0123",                        // clears the screen from the heading
      "abcd" + osc52 + "1",                    // two names that share the clipboard write
      "abcd" + osc52 + "2",
      "c1" "\xc2\x9b" "2J",                    // a C1 control sequence introducer, as UTF-8
      "raw" "\x9b" "2J",                       // the same as one byte: not UTF-8
      "\xff\xfe" "bad",                        // not UTF-8
      "bidi" "\xe2\x80\xae" "txt",             // a right-to-left override
      "x\",\"time\":null,\"event\":{}}\n{\"session\":\"forged",  // a second record, if not escaped
  };
  int filed = 3;  // the receiver's three events
  for (const std::string& name : hostileNames) {
    writeFile(root + "/events/" + name + ".jsonl", eventLine("in " + text::repairUtf8(name.substr(0, 4))));
    ++filed;
  }

  struct Case {
    std::vector<std::string> arguments;
    int status;
    bool json;
  };
  const std::vector<Case> cases = {
      {{"events"}, 0, false},
      {{"events", "-n", "4"}, 0, false},
      {{"events", "--session", "abcd"}, 2, false},  // the candidates of an ambiguous prefix
      {{"delete", "abcd"}, 2, false},
      {{"status"}, 0, false},
      {{"plugin-older", "1.0"}, 0, false},  // ESC sorts before "1"
      {{"enable"}, 0, false},
      {{"events", "--json"}, 0, true},
      {{"events", "--json", "-n", "100"}, 0, true},
      {{"status", "--json"}, 0, true},
      {{"doctor"}, 0, false},
      {{"doctor", "--json"}, 0, true},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& argument : c.arguments) trace += argument + " ";
    SCOPED_TRACE(trace);
    ChildOptions options = ctlOptions(root, c.arguments);
    // doctor looks at the client's settings too: a folder of the test's own.
    options.setEnv["CLAUDE_CONFIG_DIR"] = dir / "claude-config";
    RunResult result = runOnTerminal(options, 200);
    EXPECT_EQ(result.status, c.status) << result.out;
    EXPECT_EQ(actingOnTerminal(result.out), std::vector<std::string>{}) << result.out;
    if (!c.json) continue;
    std::vector<std::string> records;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);) records.push_back(line);
    if (c.arguments[0] == "status") {
      ASSERT_EQ(records.size(), 1u) << result.out;
      json::Value status = json::parse(records[0]);
      EXPECT_EQ(*status.findString("lastEvent"), osc52);
      EXPECT_EQ(*status.findString("folder"), root);
      continue;
    }
    if (c.arguments[0] == "doctor") {
      // The same values, written as status --json writes them.
      ASSERT_EQ(records.size(), 1u) << result.out;
      json::Value doctor = json::parse(records[0]);
      EXPECT_EQ(*doctor.findString("folder"), root);
      std::map<std::string, std::string> found;
      for (const json::Value& check : doctor.find("checks")->asArray()) {
        for (const char* key : {"lastEvent", "pluginVersion", "generation"}) {
          if (const std::string* value = check.findString(key)) found[key] = *value;
        }
      }
      EXPECT_EQ(found["lastEvent"], osc52);
      EXPECT_EQ(found["pluginVersion"], "\x1b[2J" "9.9" "\xc2\x9b" "1m");
      EXPECT_EQ(found["generation"], "\x1b[2J" "gen" "\xe2\x80\xae" "eration");
      continue;
    }
    // One record per stored event, each naming its own file.
    ASSERT_EQ(records.size(), static_cast<size_t>(filed)) << result.out;
    std::multiset<std::string> sessions;
    for (const std::string& record : records) {
      json::Value parsed = json::parse(record);
      sessions.insert(*parsed.findString("session"));
      // The key is written as stored, escaped: the same value read back.
      if (*parsed.findString("session") == CaptureDigest::string(hostileKey)) {
        EXPECT_EQ(*parsed.findString("sessionKey"), hostileKey);
      }
    }
    std::multiset<std::string> expected = {CaptureDigest::string("k"), CaptureDigest::string(hostileKey),
                                           CaptureDigest::string("")};
    for (const std::string& name : hostileNames) expected.insert(text::repairUtf8(name));
    EXPECT_EQ(sessions, expected);
  }

  // A path in an error message: an entry named like an event file that is
  // a folder.
  fs::create_directory(root + "/events/\x1b[2J" "folder.jsonl");
  RunResult failed = runOnTerminal(ctlOptions(root, {"events"}), 200);
  EXPECT_EQ(failed.status, 2) << failed.out;
  EXPECT_NE(failed.out.find("folder.jsonl"), std::string::npos) << failed.out;
  EXPECT_EQ(actingOnTerminal(failed.out), std::vector<std::string>{}) << failed.out;
}

// Writes `count` conversations straight into the folder (a receiver would
// keep only the newest 50), one event each; answers their keys.
std::vector<std::string> manyConversations(const std::string& root, int count) {
  std::vector<std::string> keys;
  fs::create_directories(root + "/events");
  for (int i = 0; i < count; ++i) {
    keys.push_back("conversation " + std::to_string(i));
    writeFile(eventFile(root, keys.back()), eventLine("question " + std::to_string(i), 819200000.0 + i));
  }
  return keys;
}

// More conversations than the process may have descriptors open: each
// command reads them one at a time.
TEST(CaptureCtlFolder, MoreConversationsThanTheDescriptorLimit) {
  TempDir dir;
  const std::string root = dir / "Capture";
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  manyConversations(root, 300);
  auto limited = [&](const std::vector<std::string>& arguments) {
    ChildOptions options = ctlOptions(root, arguments);
    options.inChild = [] {
      struct rlimit limit = {256, 256};
      setrlimit(RLIMIT_NOFILE, &limit);
    };
    return options;
  };
  struct Case {
    std::vector<std::string> arguments;
    size_t lines;  // at least
  };
  const std::vector<Case> cases = {
      {{"events"}, 300 * 2}, {{"events", "-n", "5"}, 5}, {{"events", "--json"}, 300}, {{"status"}, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    RunResult result = runProgram(limited(c.arguments), "", 60s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_GE(static_cast<size_t>(std::count(result.out.begin(), result.out.end(), '\n')), c.lines);
  }
  EXPECT_NE(ctl(root, {"status"}).out.find("300 conversations, 300 events"), std::string::npos);

  ChildProcess follower(limited({"events", "--follow", "--json"}));
  std::vector<std::string> history = printedPrompts(follower.readLines(10));
  ASSERT_EQ(history.size(), 10u);
  EXPECT_EQ(history.back(), "question 299");
  {
    Receiver receiver(root);
    receiver.file({prompt("conversation 7", "while following", "Stop")});
  }
  EXPECT_EQ(printedPrompts(follower.readLines(1)), std::vector<std::string>{"while following"});
  follower.kill(SIGINT);
  EXPECT_EQ(follower.wait(), 0);
  EXPECT_EQ(follower.readError(), "");
}

// A link swapped in while "page" reads the folder is refused, never
// followed: the events folder, or one event file, is exchanged again and
// again (atomically, both names always present) with a link to a folder or
// file outside that holds a conversation of the same name. Every page either
// shows only what is inside, or fails with the store's message.
TEST(CaptureCtlFolder, PageNeverFollowsALinkSwappedIn) {
  struct Case {
    const char* name;
    std::string inRoot;  // the entry exchanged with the link, relative to the capture folder
    std::string swap;    // the link's name beside it
    std::string target;  // what the link points at, relative to the test folder
  };
  const std::string file = CaptureDigest::string("swapped") + ".jsonl";
  const Case cases[] = {
      {"the events folder", "events", ".swap", "outside"},
      {"an event file", "events/" + file, "events/.swap", "outside/" + file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir / "Capture";
    ASSERT_EQ(ctl(root, {"enable"}).status, 0);
    fs::create_directories(root + "/events");
    writeFile(root + "/events/" + file, eventLine("inside"));
    fs::create_directories(dir / "outside");
    writeFile(dir / ("outside/" + file), eventLine("OUTSIDE the capture folder"));
    fs::create_symlink(dir / c.target, root + "/" + c.swap);

    std::atomic<bool> done{false};
    std::atomic<int64_t> exchanges{0};
    std::thread swapper([&] {
      const std::string a = root + "/" + c.inRoot, b = root + "/" + c.swap;
      while (!done) {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
          ADD_FAILURE() << "renameat2: " << std::strerror(errno);
          return;
        }
        ++exchanges;
      }
    });
    int shown = 0, refused = 0;
    for (int run = 0; run < 40; ++run) {
      RunResult result = ctl(root, {"page"});
      EXPECT_EQ(result.out.find("OUTSIDE"), std::string::npos) << "followed the link";
      if (result.status == 0) {
        ++shown;
      } else {
        ++refused;
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find(kUnexpectedType), std::string::npos) << result.err;
      }
    }
    done = true;
    swapper.join();
    EXPECT_GT(exchanges.load(), 0);
    RecordProperty(std::string(c.name) + " shown/refused", std::to_string(shown) + "/" + std::to_string(refused));
  }
}

// What the kernel counts of a process's reads: read calls and bytes.
struct ReadCounts {
  int64_t calls = -1;
  int64_t bytes = -1;
};
ReadCounts readCounts(pid_t pid) {
  ReadCounts counts;
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; in >> key;) {
    int64_t value = 0;
    in >> value;
    if (key == "syscr:") counts.calls = value;
    if (key == "rchar:") counts.bytes = value;
  }
  return counts;
}

// An idle follower only looks at the files' sizes and identities: it reads
// nothing until something is added, and then only what was added.
TEST(CaptureCtlFolder, AnIdleFollowerReadsNothing) {
  if (!fs::exists("/proc/self/io")) GTEST_SKIP() << "the system does not count a process's reads";
  TempDir dir;
  const std::string root = dir / "Capture";
  ASSERT_EQ(ctl(root, {"enable"}).status, 0);
  std::vector<std::string> keys = manyConversations(root, 100);
  // Each file larger than a single read would take.
  for (const std::string& key : keys) {
    std::string bytes = readFile(eventFile(root, key));
    for (int i = 0; i < 40; ++i) bytes += eventLine(std::string(1000, 'x'), 819100000.0);
    writeFile(eventFile(root, key), bytes);
  }
  ChildProcess follower(ctlOptions(root, {"events", "--follow", "--json", "-n", "1"}));
  ASSERT_EQ(printedPrompts(follower.readLines(1)).size(), 1u);

  // Five or more polls of all 100 files.
  ReadCounts before = readCounts(follower.pid());
  std::this_thread::sleep_for(1200ms);
  ReadCounts idle = readCounts(follower.pid());
  ASSERT_GE(before.calls, 0);
  EXPECT_LT(idle.calls - before.calls, 20) << "read calls while nothing was filed";

  const auto size = [&] { return static_cast<int64_t>(fs::file_size(eventFile(root, keys[50]))); };
  const int64_t sizeBefore = size();
  {
    Receiver receiver(root);
    receiver.file({prompt(keys[50], "added", "Stop")});
  }
  EXPECT_EQ(printedPrompts(follower.readLines(1)), std::vector<std::string>{"added"});
  ReadCounts added = readCounts(follower.pid());
  const int64_t line = size() - sizeBefore;
  EXPECT_LT(added.bytes - idle.bytes, line + 4096) << "bytes read for one line of " << line;
  follower.kill(SIGINT);
  EXPECT_EQ(follower.wait(), 0);
}

}  // namespace
}  // namespace tavix::testing
