/*
 * Tests ReceiverBinary's file identity and change detection, and the ReceiverProcess start-up and
 * before-request steps, against real files in a temporary folder. The identity cases build links,
 * chains of links, relative paths and missing targets, and compare identityOf with stat of the
 * real file. Each change case starts from a fresh folder with a fixed modification time, applies
 * one change, then asks hasChanged twice. The last test puts a pipe on standard input and
 * interrupts the before-request wait from a second thread, checking that it returns only after
 * input is written and leaves that input unread.
 */
#include "receiver/receiver_binary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "temp_dir.h"

namespace tavix {
namespace {

using testing::TempDir;
using testing::writeFile;

void setModified(const std::string& path, int64_t seconds, int64_t nanoseconds) {
  // UTIME_OMIT leaves the access time as it is; only the modification time is set, so a test
  // controls both the seconds and the nanoseconds of the identity.
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// Restores the working directory at the end of a test that changes it.
class WorkingDirectory {
 public:
  // The directory is saved before it is changed, so the destructor restores it even when an
  // assertion ends the test early.
  explicit WorkingDirectory(const std::string& path) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST(ReceiverBinaryIdentity, IsTheStatusOfTheFileThePathLeadsTo) {
  TempDir dir;
  writeFile(dir / "exe", "one");
  setModified(dir / "exe", 1'700'000'000, 123'456'789);
  std::filesystem::create_symlink(dir / "exe", dir / "link");
  // A relative link target resolves against the link's own folder, so this is a two-step chain to
  // dir/exe.
  std::filesystem::create_symlink("link", dir / "link-to-link");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink("../exe", dir / "sub/up");

  struct stat st = statOf(dir / "exe");
  ReceiverBinary::Identity expected{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino), 1'700'000'000,
                                    123'456'789};
  for (const std::string& path :
       {dir / "exe", dir / "link", dir / "link-to-link", dir / "sub/up", dir / "sub/../exe", dir / "./exe"}) {
    SCOPED_TRACE(path);
    std::optional<ReceiverBinary::Identity> identity = ReceiverBinary::identityOf(path);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(*identity, expected);
  }

  // A relative path is taken against the working directory.
  WorkingDirectory cwd(dir / "sub");
  // These resolve only because dir/sub is now the working directory; "up" is itself a relative
  // link.
  EXPECT_EQ(ReceiverBinary::identityOf("up"), expected);
  EXPECT_EQ(ReceiverBinary::identityOf("../exe"), expected);
}

TEST(ReceiverBinaryIdentity, IsAbsentWhenNoFileIsThere) {
  TempDir dir;
  writeFile(dir / "exe", "one");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  // Two links that name each other never reach a file, so stat fails and there is no identity.
  std::filesystem::create_symlink("loop-b", dir / "loop-a");
  std::filesystem::create_symlink("loop-a", dir / "loop-b");
  for (const std::string& path : {std::string(), dir / "missing", dir / "dangling", dir / "loop-a",
                                  dir / "exe/inside", std::string("tavix-capture-not-a-file-here")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(ReceiverBinary::identityOf(path).has_value());
  }
}

// Each case starts from the file "exe" (or the link "link" to it) with a known
// modification time, changes something, and says whether that is a change.
struct ChangeCase {
  const char* name;
  bool throughLink;
  // Runs after the ReceiverBinary is built, so it acts on a file whose identity is already stored.
  std::function<void(const TempDir&)> change;
  bool changed;
};

void renameNew(const TempDir& dir, const std::string& name) {
  // Writing under another name and renaming over the target puts a different inode at that name in
  // one step.
  writeFile(dir / "new", "two");
  ASSERT_EQ(rename((dir / "new").c_str(), (dir / name).c_str()), 0);
}

TEST(ReceiverBinary, HasChangedSeesANewFileOrANewVersionButNotAMissingOne) {
  // A read or chmod leaves device, inode and modification time alone, so neither is a change. A
  // deleted file or dangling link has no identity now, which hasChanged does not count as an
  // update.
  const ChangeCase cases[] = {
      {"nothing", false, [](const TempDir&) {}, false},
      {"read only", false, [](const TempDir& d) { (void)testing::readFile(d / "exe"); }, false},
      {"new file renamed over it", false, [](const TempDir& d) { renameNew(d, "exe"); }, true},
      {"only the nanoseconds of the time", false, [](const TempDir& d) { setModified(d / "exe", 1'600'000'000, 501); },
       true},
      {"only the seconds of the time", false, [](const TempDir& d) { setModified(d / "exe", 1'600'000'001, 500); },
       true},
      {"deleted", false, [](const TempDir& d) { std::filesystem::remove(d / "exe"); }, false},
      {"deleted and put back", false,
       [](const TempDir& d) {
         // The new file takes the current time, not the fixed one set earlier, so its identity
         // differs.
         std::filesystem::remove(d / "exe");
         renameNew(d, "exe");
       },
       true},
      {"permissions changed", false, [](const TempDir& d) { ASSERT_EQ(chmod((d / "exe").c_str(), 0700), 0); }, false},
      {"link unchanged", true, [](const TempDir&) {}, false},
      {"link's target replaced", true, [](const TempDir& d) { renameNew(d, "exe"); }, true},
      {"link's target rewritten in place", true,
       [](const TempDir& d) { setModified(d / "exe", 1'600'000'000, 499); }, true},
      {"link pointed at another file", true,
       [](const TempDir& d) {
         writeFile(d / "other", "two");
         // The link is built under another name and renamed onto "link", so the path switches to
         // the other file at once.
         std::filesystem::create_symlink(d / "other", d / "link.new");
         std::filesystem::rename(d / "link.new", d / "link");
       },
       true},
      {"link left dangling", true, [](const TempDir& d) { std::filesystem::remove(d / "exe"); }, false},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "exe", "one");
    // A fixed time far from the present means any file written during a case carries a different
    // modification time.
    setModified(dir / "exe", 1'600'000'000, 500);
    std::filesystem::create_symlink(dir / "exe", dir / "link");
    ReceiverBinary binary(c.throughLink ? dir / "link" : dir / "exe");
    ASSERT_TRUE(binary.identity.has_value());
    c.change(dir);
    EXPECT_EQ(binary.hasChanged(), c.changed);
    // Asking does not update the stored identity.
    EXPECT_EQ(binary.hasChanged(), c.changed);
  }
}

TEST(ReceiverBinary, WithoutAnIdentityNeverChanges) {
  TempDir dir;
  ReceiverBinary binary(dir / "exe");
  EXPECT_EQ(binary.path, dir / "exe");
  EXPECT_FALSE(binary.identity.has_value());
  writeFile(dir / "exe", "appeared later");
  EXPECT_FALSE(binary.hasChanged());
}

TEST(ReceiverProcess, StartUpKeepsTheFirstArgumentUnchanged) {
  TempDir dir;
  writeFile(dir / "exe", "one");
  std::string relative = std::filesystem::relative(dir / "exe").string();
  std::string second = "--second";
  char* argv[] = {relative.data(), second.data(), nullptr};
  ReceiverProcess::startUp(2, argv);
  ASSERT_TRUE(ReceiverProcess::binary().has_value());
  EXPECT_EQ(ReceiverProcess::binary()->path, relative);
  EXPECT_EQ(ReceiverProcess::binary()->identity, ReceiverBinary::identityOf(dir / "exe"));
}

// Puts a pipe on standard input for the length of a test (standard input
// may be closed when the tests run without one).
class PipeOnStandardInput {
 public:
  PipeOnStandardInput() {
    // Keeps the old standard input on a close-on-exec descriptor numbered 3 or above; it stays -1
    // when there was none to duplicate.
    saved_ = fcntl(0, F_DUPFD_CLOEXEC, 3);
    EXPECT_EQ(pipe(fds_), 0);
    // When standard input was closed, pipe may return 0 for the read end, which is already in
    // place.
    if (fds_[0] != 0) {
      dup2(fds_[0], 0);
      close(fds_[0]);
    }
  }
  ~PipeOnStandardInput() {
    if (saved_ >= 0) {
      dup2(saved_, 0);
      close(saved_);
    } else {
      close(0);
    }
    close(fds_[1]);
  }
  void write(const std::string& bytes) { EXPECT_EQ(::write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

std::atomic<int> signalsSeen{0};
// Only counts, so the test can see that each signal was delivered while the wait went on.
void countSignal(int) { signalsSeen.fetch_add(1); }

// Whether the thread is blocked in poll(2) right now.
bool isInPoll(pid_t tid) {
  std::string text;
  try {
    text = testing::readFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  } catch (...) {
    return false;
  }
  // The syscall file begins with the number of the call the thread is blocked in; a failed read
  // counts as not in poll.
  long number = std::strtol(text.c_str(), nullptr, 10);
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

TEST(ReceiverProcess, BeforeRequestWaitsForInputThroughSignals) {
  TempDir dir;
  writeFile(dir / "exe", "one");
  std::string path = dir / "exe";
  char* argv[] = {path.data(), nullptr};
  ReceiverProcess::startUp(1, argv);

  struct sigaction action {}, saved {};
  action.sa_handler = countSignal;  // no SA_RESTART: poll fails with EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

  PipeOnStandardInput input;
  pthread_t waiter = pthread_self();
  pid_t waiterId = static_cast<pid_t>(syscall(SYS_gettid));
  std::atomic<bool> inputWritten{false};
  std::atomic<bool> returned{false};
  signalsSeen = 0;
  // This thread is the waiter. The interrupter signals it five times, each time only once it is
  // seen blocked in poll, and then writes one byte.
  std::thread interrupter([&] {
    // Bounded, so that a wait that ends too early fails the test instead of
    // hanging it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto waitFor = [&](const std::function<bool()>& condition) {
      while (!condition()) {
        // Gives up once beforeRequest has returned, so a wait that ended early stops the loop
        // instead of signalling a thread that is not waiting.
        if (returned || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return true;
    };
    for (int i = 0; i < 5; ++i) {
      // Interrupt the wait itself, not the code around it.
      if (!waitFor([&] { return isInPoll(waiterId); })) break;
      int before = signalsSeen.load();
      pthread_kill(waiter, SIGUSR1);
      if (!waitFor([&] { return signalsSeen.load() != before; })) break;
    }
    // Set before the byte is written and only while the waiter is still in poll, so if it is true
    // at return, the wait outlasted all five signals.
    if (waitFor([&] { return isInPoll(waiterId); })) inputWritten = true;
    // Written in every case, so that a waiting check always comes back.
    input.write("x");
  });
  ReceiverProcess::beforeRequest();
  bool returnedAfterInput = inputWritten.load();
  returned = true;
  interrupter.join();
  sigaction(SIGUSR1, &saved, nullptr);

  EXPECT_TRUE(returnedAfterInput);
  // Exactly five: every interruption was delivered, and none of them ended the wait.
  EXPECT_EQ(signalsSeen.load(), 5);
  // The byte is still there for the read that follows.
  char byte = 0;
  // beforeRequest only waits; the byte must still be there for the read that follows.
  EXPECT_EQ(read(0, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

}  // namespace
}  // namespace tavix
