// The capture folder at its edges, with the real receiver: folders swapped
// for symbolic links while events are filed, event files whose times lie in
// the future, a receiver started with a narrow file-creation mask, and a
// connection record its owner may not read. The cases that need permission
// bits to count run the receiver as an ordinary user.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "digest/capture_digest.h"
#include "file_checks.h"
#include "json/json.h"
#include "reply_lines.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::initializeRequest;
using testing::isError;
using testing::replies;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::modeOf;
using testing::present;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kPolicy = R"({"enabled":true,"generation":"g","enabledAt":1})";
constexpr uid_t kUser = 65534;


std::string event(int id, const std::string& session, const std::string& name, const std::string& promptId = "p1") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"capture_event","arguments":{"tavix_session_key":")" + session +
         R"(","hook_event_name":")" + name + R"(","prompt_id":")" + promptId +
         R"(","prompt":"Fix the parser test","text":"captured"}}})" "\n";
}

ChildOptions receiver(const std::string& root) {
  ChildOptions options;
  options.argv = {TAVIX_CAPTURE_BIN};
  options.setEnv = {{"TESSARY_CAPTURE_ROOT", root}};
  return options;
}

// Every regular file below `folder` (links not followed) with its bytes.
std::map<std::string, std::string> contents(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_symlink()) {
      out[entry.path().string()] = "(link)";
    } else if (entry.is_regular_file()) {
      out[entry.path().string()] = readFile(entry.path().string());
    } else {
      out[entry.path().string()] = "(folder)";
    }
  }
  return out;
}

// Runs the child as the ordinary user kUser, with the given file-creation
// mask; the test, as root, hands that user the items it is to own.
void runAsUser(ChildOptions& options, mode_t mask) {
  options.inChild = [mask] {
    ::umask(mask);
    if (setgid(kUser) != 0 || setuid(kUser) != 0) _exit(125);
  };
}
void giveToUser(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kUser, kUser), 0) << path; }

size_t lineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// While a receiver files events, another process swaps "events", "sessions"
// and the capture folder itself for symbolic links to a folder outside, and
// back, over and over (each swap one atomic exchange of names). Events filed
// meanwhile are saved inside or refused; nothing outside is written, created
// or removed.
TEST(FolderEdges, FoldersSwappedForLinksNeverLetAByteOutside) {
  TempDir dir;
  const std::string root = dir / "Capture";
  const std::string outside = dir / "outside";
  for (const std::string& folder : {root, outside}) {
    std::filesystem::create_directories(folder + "/events");
    std::filesystem::create_directories(folder + "/sessions");
    writeFile(folder + "/policy.json", kPolicy);
  }
  // A world-readable file where the conversation's events would go.
  writeFile(outside + "/events/" + CaptureDigest::string("k0") + ".jsonl", "");
  ASSERT_EQ(::chmod((outside + "/events/" + CaptureDigest::string("k0") + ".jsonl").c_str(), 0666), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dir / "root-link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/events").c_str(), (dir / "events-link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/sessions").c_str(), (dir / "sessions-link").c_str()), 0);
  const std::map<std::string, std::string> before = contents(outside);

  const int top = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  // One exchange of two names; the second puts things back as they were.
  auto exchange = [](int fromFolder, const char* from, int toFolder, const char* to) {
#ifdef __APPLE__
    return ::renameatx_np(fromFolder, from, toFolder, to, RENAME_SWAP) == 0;
#else
    return ::renameat2(fromFolder, from, toFolder, to, RENAME_EXCHANGE) == 0;
#endif
  };
  ASSERT_TRUE(exchange(top, "Capture", top, "root-link")) << "this file system cannot exchange names";
  ASSERT_TRUE(exchange(top, "Capture", top, "root-link"));

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const int capture = ::open((dir / "Capture").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (!stop) {
      for (const char* name : {"events", "sessions"}) {
        const std::string link = std::string(name) + "-link";
        if (exchange(capture, name, top, link.c_str())) {
          std::this_thread::yield();
          exchange(capture, name, top, link.c_str());
        }
      }
      if (exchange(top, "Capture", top, "root-link")) {
        std::this_thread::yield();
        exchange(top, "Capture", top, "root-link");
      }
      ++swaps;
    }
    ::close(capture);
  });

  ChildProcess child(receiver(root));
  long saved = 0, refused = 0;
  int id = 1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    std::string batch;
    for (int n = 0; n < 20; ++n, ++id) {
      batch += event(id, "k" + std::to_string(id % 4), id % 5 == 0 ? "UserPromptSubmit" : "PostToolUse",
                     "p" + std::to_string(id / 10));
    }
    child.write(batch);
    const std::string out = child.readLines(20);
    for (const json::Value& reply : replies(out)) (isError(reply) ? refused : saved) += 1;
  }
  stop = true;
  swapper.join();
  ::close(top);
  child.closeInput();
  EXPECT_EQ(child.wait(), 0);

  // What changed outside, named (the first few) rather than shown whole.
  const std::map<std::string, std::string> after = contents(outside);
  std::vector<std::string> changed;
  for (const auto& [path, bytes] : after) {
    if (auto it = before.find(path); it == before.end() || it->second != bytes) changed.push_back(path);
  }
  for (const auto& [path, bytes] : before) {
    if (!after.count(path)) changed.push_back(path + " (removed)");
  }
  EXPECT_TRUE(changed.empty()) << changed.size() << " items outside changed, the first " << changed.front()
                               << ", after " << saved << " events saved, " << refused << " refused, " << swaps
                               << " rounds of swaps";
  EXPECT_GT(saved, 0);
  EXPECT_GT(swaps, 0);
}

// Fifty conversations whose event files have times in the future (a clock
// set back, files copied with their times): a new conversation's prompt is
// kept with its ask record by the retention it triggers, and its next event
// goes on in the same file without asking again. The future files count as
// now: one of them makes room.
TEST(FolderEdges, RetentionKeepsTheConversationItRecordsForWhateverTheTimes) {
  TempDir dir;
  const std::string root = dir / "Capture";
  std::filesystem::create_directories(root + "/events");
  std::filesystem::create_directories(root + "/sessions");
  writeFile(root + "/policy.json", kPolicy);
  const timespec future[2] = {{::time(nullptr) + 86'400, 0}, {::time(nullptr) + 86'400, 0}};
  for (int n = 0; n < 50; ++n) {
    const std::string stem = CaptureDigest::string("old " + std::to_string(n));
    const std::string file = root + "/events/" + stem + ".jsonl";
    writeFile(file, R"({"at":1,"generation":"g","tool":"capture_event","arguments":{}})" "\n");
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), future, 0), 0);
    writeFile(root + "/sessions/" + stem + ".json", R"({"generation":"g","asked":false,"stopped":false,"answered":false})");
  }
  const std::string stem = CaptureDigest::string("new");

  testing::RunResult first = testing::runProgram(receiver(root), event(1, "new", "UserPromptSubmit", "p1"));
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out.find("isError"), std::string::npos) << first.out;
  EXPECT_TRUE(present(root + "/events/" + stem + ".jsonl"));
  ASSERT_TRUE(present(root + "/sessions/" + stem + ".json"));

  testing::RunResult second = testing::runProgram(receiver(root), event(2, "new", "PostToolUse", "p1"));
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out.find("isError"), std::string::npos) << second.out;
  EXPECT_EQ(lineCount(readFile(root + "/events/" + stem + ".jsonl")), 2u);
  EXPECT_TRUE(present(root + "/sessions/" + stem + ".json"));
  size_t eventFiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/events")) {
    eventFiles += entry.path().extension() == ".jsonl";
  }
  EXPECT_EQ(eventFiles, 50u);
}

// A receiver started with the file-creation mask 0277 makes the missing
// parents, the folder, its sub-folders and the lock file so that their owner
// can read and write them, and every later receiver works, whatever its mask.
// A lock file and a folder found without their owner's bits are restored.
TEST(FolderEdges, ANarrowCreationMaskLeavesTheFolderUsable) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string home = dir / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  giveToUser(home);
  const std::string root = home + "/a/b/Capture";

  for (mode_t mask : {mode_t{0277}, mode_t{0022}, mode_t{0277}}) {
    SCOPED_TRACE("mask " + std::to_string(mask));
    ChildOptions options = receiver(root);
    runAsUser(options, mask);
    testing::RunResult run = testing::runProgram(options, initializeRequest(1) + "\n");
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.out.find("error"), std::string::npos) << run.out;
  }
  for (const std::string& folder : {home + "/a", home + "/a/b", root, root + "/events", root + "/sessions"}) {
    EXPECT_EQ(modeOf(folder), 0700u) << folder;
  }
  EXPECT_EQ(modeOf(root + "/capture.lock"), 0600u);
  EXPECT_EQ(modeOf(root + "/connection.json"), 0600u);

  // Found read-only: the lock file and "events" get their owner's bits back,
  // and events are filed.
  writeFile(root + "/policy.json", kPolicy);
  giveToUser(root + "/policy.json");
  ASSERT_EQ(::chmod((root + "/capture.lock").c_str(), 0400), 0);
  ASSERT_EQ(::chmod((root + "/events").c_str(), 0500), 0);
  ChildOptions options = receiver(root);
  runAsUser(options, 0022);
  testing::RunResult run = testing::runProgram(options, event(2, "k", "PostToolUse"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("isError"), std::string::npos) << run.out;
  EXPECT_EQ(modeOf(root + "/capture.lock"), 0600u);
  EXPECT_EQ(modeOf(root + "/events"), 0700u);
  EXPECT_EQ(lineCount(readFile(root + "/events/" + CaptureDigest::string("k") + ".jsonl")), 1u);
}

// A connection record its owner may not read (mode 0000) is refused by the
// handshake, replaced by the next event, and the handshake then works again.
TEST(FolderEdges, AConnectionRecordTheOwnerCannotReadIsReplacedByAnEvent) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string root = dir / "Capture";
  std::filesystem::create_directories(root + "/events");
  std::filesystem::create_directories(root + "/sessions");
  writeFile(root + "/policy.json", kPolicy);
  writeFile(root + "/connection.json", R"({"connectedAt":5,"lastEvent":"Stop","lastEventAt":6})");
  for (const char* name : {"", "/events", "/sessions", "/policy.json", "/connection.json"}) giveToUser(root + name);
  ASSERT_EQ(::chmod((root + "/connection.json").c_str(), 0000), 0);
  ChildOptions options = receiver(root);
  runAsUser(options, 0022);

  testing::RunResult run =
      testing::runProgram(options, initializeRequest(1) + "\n" + event(2, "k", "PostToolUse") + initializeRequest(3) + "\n");
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<json::Value> answers = replies(run.out);
  ASSERT_EQ(answers.size(), 3u) << run.out;
  EXPECT_TRUE(answers[0].find("error")) << run.out;
  EXPECT_FALSE(isError(answers[1])) << run.out;
  EXPECT_TRUE(answers[2].find("result")) << run.out;

  EXPECT_EQ(modeOf(root + "/connection.json"), 0600u);
  json::Value connection = json::parse(readFile(root + "/connection.json"));
  ASSERT_TRUE(connection.findString("lastEvent"));
  EXPECT_EQ(*connection.findString("lastEvent"), "PostToolUse");
  EXPECT_NE(readFile(root + "/connection.json").find("lastEventAt"), std::string::npos);
}

}  // namespace
}  // namespace tavix
