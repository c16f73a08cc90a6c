// Deleting one conversation and clearing the folder, on real folders.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture_folder.h"
#include "digest/capture_digest.h"
#include "file_checks.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "json/json.h"
#include "store/hook_capture_store.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::names;
using testing::present;
using testing::readFile;
using testing::runWithoutFileWrites;
using testing::writeFile;

// A fixed clock value with a fractional part, so the checks on `enabledAt` can compare with ==
// against the exact double that clear was given.
constexpr double kNow = 790'000'000.25;

// Accepts only the 8-4-4-4-12 layout: 36 characters, hyphens at offsets 8, 13, 18 and 23,
// lowercase hex digits everywhere else. Uppercase hex, braces or any other length fail. Version
// and variant digits are not checked.
bool isLowerCaseUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Each test builds its own Folder, and the constructor calls prepare() before any step runs. has()
// is true while either of the stem's two files remains, so EXPECT_FALSE(has(x)) shows that both
// are gone.
struct Folder : testing::CaptureFolder {
  Folder() { prepare(); }
  bool has(const std::string& stem) const {
    return present(events + "/" + stem + ".jsonl") || present(sessions + "/" + stem + ".json");
  }
  json::Value policy() const { return json::parse(readFile(store.policyURL())); }
};

TEST(SessionDeletion, RemovesOnlyThatConversation) {
  Folder folder;
  const std::string a = folder.conversation("a");
  const std::string b = folder.conversation("b");
  const std::string eventOnly = folder.conversation("event only", false);
  // A file that shares a's stem but has another extension must survive, because deleteSession
  // removes only the two exact file names.
  writeFile(folder.sessions + "/" + a + ".tmp", "x");

  folder.store.deleteSession(a);
  EXPECT_FALSE(folder.has(a));
  EXPECT_TRUE(present(folder.sessions + "/" + a + ".tmp"));
  EXPECT_TRUE(present(folder.events + "/" + b + ".jsonl"));
  EXPECT_TRUE(present(folder.sessions + "/" + b + ".json"));

  folder.store.deleteSession(eventOnly);
  EXPECT_FALSE(folder.has(eventOnly));

  // Nothing to delete is no failure, and the argument is not digested again.
  const auto before = std::make_pair(names(folder.events), names(folder.sessions));
  folder.store.deleteSession(a);
  folder.store.deleteSession("b");
  EXPECT_EQ(std::make_pair(names(folder.events), names(folder.sessions)), before);

  // A symbolic link is removed itself; its target stays.
  writeFile(folder.dir / "target", "t");
  // Replaces b's event file with a link to a file outside the two folders. The link must go and
  // the target must keep its content.
  ASSERT_EQ(::unlink((folder.events + "/" + b + ".jsonl").c_str()), 0);
  ASSERT_EQ(::symlink((folder.dir / "target").c_str(), (folder.events + "/" + b + ".jsonl").c_str()), 0);
  folder.store.deleteSession(b);
  EXPECT_FALSE(folder.has(b));
  EXPECT_EQ(readFile(folder.dir / "target"), "t");
}

// The session id names files inside the two folders and nothing else.
TEST(SessionDeletion, RefusesAnIdThatIsAPath) {
  Folder folder;
  writeFile(folder.store.policyURL(), R"({"enabled":true,"generation":"g1","enabledAt":0})");
  const std::string a = folder.conversation("a");
  // Each id holds a '/' or a NUL. The last one is built with an explicit length of 3, because
  // building it from the literal alone would stop at the NUL and give just "a".
  for (const std::string& id : std::vector<std::string>{"../policy", "/" + a, a + "/x", std::string("a\0b", 3)}) {
    EXPECT_THROW(folder.store.deleteSession(id), PosixError) << id;
  }
  // Nothing was touched: the refusal comes before the lock is taken or any file is removed.
  EXPECT_TRUE(present(folder.store.policyURL()));
  EXPECT_TRUE(present(folder.events + "/" + a + ".jsonl"));
  EXPECT_TRUE(present(folder.sessions + "/" + a + ".json"));
}

TEST(SessionDeletion, WaitsForTheCaptureLock) {
  Folder folder;
  const std::string a = folder.conversation("a");
  // fromChild tells the parent that the lock is held, and toChild tells the child to let go.
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  // The child's flock on this path has to be the lock withCaptureLock waits for, or the deleter
  // would not block.
  const std::string lockPath = folder.store.root() + "/capture.lock";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another process holds the lock until told to let go.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    // _exit rather than exit, so the forked copy of the test process runs no gtest teardown or
    // destructors. Status 1 marks a setup failure, which the status check at the end catches.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char c = 'L';
    if (::write(fromChild[1], &c, 1) != 1) ::_exit(1);
    // Blocks until the parent writes a byte. Exiting then closes the descriptor, which releases
    // the flock.
    if (::read(toChild[0], &c, 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  char c;
  // Waits until the child holds the lock, so the deleter thread cannot take it first.
  ASSERT_EQ(::read(fromChild[0], &c, 1), 1);
  std::atomic<bool> done{false};
  std::thread deleter([&] {
    folder.store.deleteSession(a);
    done = true;
  });
  // A fixed wait: it can miss a deleter that does not wait for the lock, but it cannot fail one
  // that does.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(folder.has(a));
  // Writes one byte (length 1 of "go") to let the child exit. join then returns once the deletion
  // has finished.
  ASSERT_EQ(::write(toChild[1], "go", 1), 1);
  deleter.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  // Zero means the child exited normally with status 0, so it did hold the lock.
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(folder.has(a));
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
}

TEST(CaptureClearing, EmptiesConversationsAndStartsANewGeneration) {
  Folder folder;
  const std::string a = folder.conversation("a");
  folder.conversation("b", false);
  // A record with no matching event file must go as well.
  const std::string orphan = CaptureDigest::string("orphan");
  writeFile(folder.sessions + "/" + orphan + ".json", "{}");
  // The extension decides, not the folder: a .jsonl in sessions, a .json in events and a hidden
  // .jsonl are all removed.
  writeFile(folder.sessions + "/stray.jsonl", "x");
  writeFile(folder.events + "/stray.json", "x");
  writeFile(folder.events + "/.hidden.jsonl", "x");
  // A directory with a conversation extension is removed with everything inside it.
  ASSERT_EQ(::mkdir((folder.events + "/folder.jsonl").c_str(), 0700), 0);
  writeFile(folder.events + "/folder.jsonl/inside", "x");
  writeFile(folder.events + "/keep.tmp", "x");
  // keep.tmp, keep.JSONL (the extension check is case-sensitive) and the name without an extension
  // must all survive.
  writeFile(folder.events + "/keep.JSONL", "x");
  writeFile(folder.sessions + "/keep", "x");
  writeFile(folder.store.connectionURL(), R"({"connectedAt":5})");

  // No policy yet: capture stays off, in a fresh generation.
  folder.store.clear(kNow);
  EXPECT_EQ(names(folder.events), (std::set<std::string>{"keep.tmp", "keep.JSONL"}));
  EXPECT_EQ(names(folder.sessions), (std::set<std::string>{"keep"}));
  EXPECT_EQ(readFile(folder.store.connectionURL()), R"({"connectedAt":5})");
  json::Value policy = folder.policy();
  EXPECT_FALSE(policy.find("enabled")->asBool());
  EXPECT_TRUE(isLowerCaseUuid(*policy.findString("generation"))) << *policy.findString("generation");
  EXPECT_EQ(policy.find("enabledAt")->asDouble(), kNow);
  EXPECT_FALSE(folder.has(a));
}

TEST(CaptureClearing, KeepsTheSwitchAndChangesTheGenerationEachTime) {
  Folder folder;
  writeFile(folder.store.policyURL(), R"({"enabled":true,"generation":"g1","enabledAt":1})");
  folder.store.clear(kNow);
  json::Value first = folder.policy();
  EXPECT_TRUE(first.find("enabled")->asBool());
  EXPECT_TRUE(isLowerCaseUuid(*first.findString("generation")));
  // A second clear must copy the switch again, pick a different generation and take the new time.
  folder.store.clear(kNow + 1);
  json::Value second = folder.policy();
  EXPECT_TRUE(second.find("enabled")->asBool());
  EXPECT_NE(*second.findString("generation"), *first.findString("generation"));
  EXPECT_EQ(second.find("enabledAt")->asDouble(), kNow + 1);
}

// The policy is read before anything is removed: when that fails, every
// capture file stays. Its new generation is written after the removal, so
// that one that cannot be written (a full disk) still frees the room.
TEST(CaptureClearing, AnUnreadablePolicyRemovesNothingAndAnUnwritableOneStillClears) {
  // Three policies the reader must reject: text that is not JSON, one without enabledAt, and one
  // whose enabled is a string. Each iteration uses a fresh Folder.
  for (const std::string broken : {"not json", R"({"enabled":true,"generation":"g1"})", R"({"enabled":"yes","generation":"g1","enabledAt":0})"}) {
    Folder folder;
    const std::string a = folder.conversation("a");
    writeFile(folder.store.policyURL(), broken);
    // Any exception counts here. The checks that follow show it came before anything was removed
    // and before the policy was rewritten.
    EXPECT_ANY_THROW(folder.store.clear(kNow)) << broken;
    EXPECT_EQ(readFile(folder.store.policyURL()), broken);
    EXPECT_TRUE(present(folder.events + "/" + a + ".jsonl"));
    EXPECT_TRUE(present(folder.sessions + "/" + a + ".json"));
  }
  {
    // A policy that is not a regular file.
    Folder folder;
    const std::string a = folder.conversation("a");
    // A directory in place of the policy file.
    ASSERT_EQ(::mkdir(folder.store.policyURL().c_str(), 0700), 0);
    EXPECT_ANY_THROW(folder.store.clear(kNow));
    EXPECT_TRUE(present(folder.events + "/" + a + ".jsonl"));
  }
  {
    // The new policy cannot be written: a child process whose file-size
    // limit is zero cannot write any byte to a file. The conversation goes
    // all the same, and the generation stays as it was.
    Folder folder;
    const std::string policy = R"({"enabled":true,"generation":"g1","enabledAt":0})";
    writeFile(folder.store.policyURL(), policy);
    const std::string a = folder.conversation("a");
    int status = 0;
    ASSERT_NO_FATAL_FAILURE(runWithoutFileWrites([&] { folder.store.clear(kNow); }, status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // The old policy, generation g1, is unchanged, yet the conversation is already gone: the
    // removals come before the write that failed.
    EXPECT_EQ(readFile(folder.store.policyURL()), policy);
    EXPECT_FALSE(folder.has(a));
  }
}

}  // namespace
}  // namespace tavix
