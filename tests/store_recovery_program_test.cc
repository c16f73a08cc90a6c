// The capture folder against what others leave in it, with the real receiver
// and tavix-capturectl on real folders: a folder and files that belong to
// another user or have a second link, a deep tree planted at "turns", writers
// killed mid-write, a full file system, and a client text that would make a
// record too large to read back.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "digest/capture_digest.h"
#include "file_checks.h"
#include "json/json.h"
#include "reply_lines.h"
#include "sanitized_build.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using testing::isError;
using testing::replies;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::modeOf;
using testing::present;
using testing::readFile;
using testing::RunResult;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

constexpr const char* kPolicy = R"({"enabled":true,"generation":"g","enabledAt":1})";
constexpr uid_t kUser = 65534;

std::string initialize(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n";
}

std::string event(int id, const std::string& session, const std::string& name, const std::string& extra = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"capture_event","arguments":{"tavix_session_key":")" + session +
         R"(","hook_event_name":")" + name + R"(","prompt_id":"p1","prompt":"Fix the parser test")" + extra + "}}}\n";
}

ChildOptions receiver(const std::string& root) {
  ChildOptions options;
  options.argv = {TAVIX_CAPTURE_BIN};
  options.setEnv = {{"TESSARY_CAPTURE_ROOT", root}};
  return options;
}

RunResult ctl(const std::string& root, std::vector<std::string> arguments) {
  ChildOptions options;
  options.argv = {TAVIX_CAPTURECTL_BIN};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.setEnv = {{"TESSARY_CAPTURE_ROOT", root}, {"TZ", "UTC"}};
  return testing::runProgram(options, "", 60s);
}

// A file system of its own, mounted on a folder of the test and unmounted
// with it.
class Mount {
 public:
  Mount(const std::string& at, const std::string& options) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Mount() { release(); }
  bool mounted() const { return mounted_; }
  void release() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  std::string at_;
  bool mounted_ = false;
};

// A capture folder made by another user in a folder anyone may write to, with
// an event file planted that anyone may read and write: the receiver, run by
// the superuser, files nothing into it and changes none of it. In its own
// folder, an event file with a second link is refused in the same way, and
// left as it is.
TEST(StoreRecovery, FilesOfAnotherUserOrWithASecondLinkAreRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "this test gives files to another user, which needs the superuser";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string shared = dir / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string root = shared + "/Capture";
  const std::string planted = root + "/events/" + CaptureDigest::string("k") + ".jsonl";
  {
    // The other user's side, made as that user.
    ChildOptions options;
    options.argv = {"/bin/sh", "-c",
                    "umask 0 && mkdir -p \"$1/events\" \"$1/sessions\" && : > \"$2\" && chmod 0666 \"$2\" && "
                    "printf '%s' '" + std::string(kPolicy) + "' > \"$1/policy.json\"",
                    "sh", root, planted};
    options.inChild = [] {
      if (setgid(kUser) != 0 || setuid(kUser) != 0) _exit(125);
    };
    ASSERT_EQ(testing::runProgram(options, "").status, 0);
  }
  const mode_t rootMode = modeOf(root);
  RunResult run = testing::runProgram(receiver(root), initialize(1) + event(2, "k", "UserPromptSubmit"));
  std::vector<json::Value> answers = replies(run.out);
  ASSERT_EQ(answers.size(), 2u) << run.out;
  EXPECT_TRUE(isError(answers[1])) << run.out;
  EXPECT_EQ(readFile(planted), "");
  EXPECT_EQ(modeOf(planted), 0666u);
  EXPECT_EQ(modeOf(root), rootMode);
  struct stat status {};
  ASSERT_EQ(::stat(root.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kUser);
  EXPECT_FALSE(present(root + "/capture.lock"));

  // The superuser's own folder, with an event file that has a second name.
  const std::string own = dir / "Own";
  fs::create_directories(own + "/events");
  writeFile(own + "/policy.json", kPolicy);
  const std::string eventFile = own + "/events/" + CaptureDigest::string("k") + ".jsonl";
  writeFile(eventFile, "");
  ASSERT_EQ(::chmod(eventFile.c_str(), 0644), 0);
  ASSERT_EQ(::link(eventFile.c_str(), (dir / "second-name").c_str()), 0);
  run = testing::runProgram(receiver(own), event(1, "k", "UserPromptSubmit"));
  answers = replies(run.out);
  ASSERT_EQ(answers.size(), 1u) << run.out;
  EXPECT_TRUE(isError(answers[0])) << run.out;
  EXPECT_EQ(readFile(dir / "second-name"), "");
  EXPECT_EQ(modeOf(eventFile), 0644u);
}

size_t openDescriptors(pid_t pid) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++count;
  return count;
}

size_t addressSpace(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A tree 2,000 folders deep at "turns", whose removal fails at its bottom
// (a file system mounted there cannot be removed), is walked again at every
// request by a receiver under an address-space limit: every request is
// answered, and the receiver's descriptors and memory stay where they were.
// Once the obstacle is gone, the next request removes the whole tree.
TEST(StoreRecovery, ADeepTurnsTreeCostsNeitherDescriptorsNorMemory) {
  TempDir dir;
  const std::string root = dir / "Capture";
  fs::create_directories(root);
  writeFile(root + "/policy.json", kPolicy);
  // Made by descriptor: the tree's paths are longer than a path may be. The
  // folder above the mount point stays open, to unmount it through.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < 2000; ++level) {
    const char* name = level == 0 ? "turns" : "d";
    ASSERT_EQ(::mkdirat(fd, name, 0700), 0);
    int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    if (level % 100 == 0) {
      ASSERT_EQ(::close(::openat(next, "file", O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
    }
    ::close(fd);
    fd = next;
  }
  ASSERT_EQ(::mkdirat(fd, "mounted", 0700), 0);
  struct Unmount {
    std::string point;
    int folder;
    bool mounted = false;
    void release() {
      if (mounted) ::umount2(point.c_str(), MNT_DETACH);
      mounted = false;
    }
    ~Unmount() {
      release();
      ::close(folder);
    }
  } obstacle{"/proc/self/fd/" + std::to_string(fd) + "/mounted", fd};
  obstacle.mounted = ::mount("tmpfs", obstacle.point.c_str(), "tmpfs", 0, "size=64k") == 0;
  ASSERT_TRUE(obstacle.mounted) << "cannot mount a file system in the tree: " << std::strerror(errno);

  ChildOptions options = receiver(root);
#ifndef TAVIX_SANITIZED_BUILD
  constexpr rlim_t kLimit = 256u << 20;
  options.inChild = [] {
    struct rlimit limit = {kLimit, kLimit};
    setrlimit(RLIMIT_AS, &limit);
  };
#endif
  ChildProcess child(options);
  std::vector<size_t> descriptors, memory;
  for (int id = 1; id <= 4; ++id) {
    child.write(initialize(id));
    const std::string reply = child.readLines(1, 60s);
    ASSERT_NE(reply.find("\"result\""), std::string::npos) << reply;
    descriptors.push_back(openDescriptors(child.pid()));
    memory.push_back(addressSpace(child.pid()));
  }
  EXPECT_TRUE(present(root + "/turns"));
  // (Memory may settle after the first walk; it must not grow with each.)
  for (size_t i = 1; i < descriptors.size(); ++i) {
    EXPECT_EQ(descriptors[i], descriptors[0]) << "after request " << i + 1;
#ifndef TAVIX_SANITIZED_BUILD
    constexpr size_t kSlack = 4u << 20;
    EXPECT_LE(memory[i], memory[1] + kSlack) << "after request " << i + 1;
#endif
  }

  obstacle.release();
  child.write(initialize(5));
  EXPECT_NE(child.readLines(1, 60s).find("\"result\""), std::string::npos);
  EXPECT_FALSE(present(root + "/turns"));
  EXPECT_EQ(openDescriptors(child.pid()), descriptors[0]);
  child.closeInput();
  EXPECT_EQ(child.wait(), 0);
}

// Every file below the folder whose name is that of a writer's temporary
// file, and every empty event file.
std::vector<std::string> leftovers(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.front() == '.') found.push_back(entry.path().string());
    if (entry.path().extension() == ".jsonl" && fs::file_size(entry.path()) == 0) {
      found.push_back(entry.path().string() + " (empty)");
    }
  }
  return found;
}

// Receivers killed at random moments while they file events of new
// conversations (each makes an event file, an ask record and the connection
// record): after one locked operation no temporary file is left, and no
// event file is empty.
TEST(StoreRecovery, WritersKilledMidWriteLeaveNothingAfterTheNextLockedOperation) {
  TempDir dir;
  const std::string root = dir / "Capture";
  fs::create_directories(root);
  writeFile(root + "/policy.json", kPolicy);
  std::mt19937 random(12345);
  int session = 0;
  for (int round = 0; round < 60; ++round) {
    ChildProcess child(receiver(root));
    std::string input;
    for (int i = 0; i < 40; ++i) input += event(i, "s" + std::to_string(session++), "UserPromptSubmit");
    child.write(input);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    child.kill(SIGKILL);
    child.wait();
  }
  // One locked operation: the handshake of a receiver.
  const RunResult run = testing::runProgram(receiver(root), initialize(1));
  ASSERT_NE(run.out.find("\"result\""), std::string::npos) << run.out;
  EXPECT_EQ(leftovers(root), std::vector<std::string>{});

  // clear leaves none either, whatever a writer left in the sub-folders.
  writeFile(root + "/sessions/." + CaptureDigest::string("x") + ".json.0F0E0D0C-0B0A-4908-8706-050403020100", "{");
  writeFile(root + "/.connection.json.0F0E0D0C-0B0A-4908-8706-050403020100", "{");
  ASSERT_EQ(ctl(root, {"clear", "--yes"}).status, 0);
  EXPECT_EQ(leftovers(root), std::vector<std::string>{});
}

// On a file system with no room left, "disable" switches capture off and
// "clear" removes every conversation; a receiver then files nothing.
TEST(StoreRecovery, AFullDiskLeavesAWayOut) {
  ASSERT_EQ(::geteuid(), 0u) << "this test mounts a file system, which needs the superuser";
  TempDir dir;
  Mount disk(dir / "disk", "size=256k,mode=0700");
  ASSERT_TRUE(disk.mounted()) << std::strerror(errno);
  const std::string root = dir / "disk/Capture";
  fs::create_directories(root);
  writeFile(root + "/policy.json", kPolicy);
  ASSERT_EQ(testing::runProgram(receiver(root), event(1, "a", "UserPromptSubmit")).status, 0);
  // Fill what room is left.
  {
    std::ofstream filler(dir / "disk/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }

  RunResult disabled = ctl(root, {"disable"});
  EXPECT_EQ(disabled.status, 0) << disabled.err;
  RunResult status = ctl(root, {"status"});
  EXPECT_NE(status.out.find("off"), std::string::npos) << status.out;
  const RunResult after = testing::runProgram(receiver(root), event(1, "b", "UserPromptSubmit"));
  EXPECT_FALSE(present(root + "/events/" + CaptureDigest::string("b") + ".jsonl")) << after.out;

  RunResult cleared = ctl(root, {"clear", "--yes"});
  EXPECT_FALSE(present(root + "/events/" + CaptureDigest::string("a") + ".jsonl")) << cleared.err;
  EXPECT_EQ(cleared.status, 0) << cleared.err;
}

// A hook event name of 4.1 MB is filed, but left out of the connection
// record, which the next handshake reads as usual.
TEST(StoreRecovery, AHugeEventNameDoesNotLockTheHandshakeOut) {
  TempDir dir;
  const std::string root = dir / "Capture";
  fs::create_directories(root);
  writeFile(root + "/policy.json", kPolicy);
  const std::string name(4'100'000, 'N');
  const RunResult run = testing::runProgram(receiver(root), event(1, "k", name) + initialize(2) + initialize(3));
  const std::vector<json::Value> answers = replies(run.out);
  ASSERT_EQ(answers.size(), 3u) << run.out.substr(0, 500);
  for (size_t i : {1u, 2u}) EXPECT_TRUE(answers[i].find("result")) << run.out.substr(0, 500);
  EXPECT_LT(fs::file_size(root + "/connection.json"), 4'000'000u);
}

}  // namespace
}  // namespace tavix
