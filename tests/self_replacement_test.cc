// Whole-program tests of self-replacement: a copy of the receiver runs from a
// temporary path, the file at that path is updated while it runs, and the next
// request must be answered by the new file in the same process.
//
// The update is usually a small shell script that appends its pid to a mark
// file and then runs another copy of the receiver: the mark proves that the
// new file ran, and in which process.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "child_process.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const std::string kBinary = TAVIX_CAPTURE_BIN;
const std::string kStarting = "tavix-capture: starting the updated receiver at ";

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n"; }
std::string pong(int id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})" "\n"; }
// The replies to pings `first` to `last`, each once, in order.
std::string pongs(int first, int last) {
  std::string out;
  for (int id = first; id <= last; ++id) out += pong(id);
  return out;
}
std::string initialize(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
         R"("clientInfo":{"name":"self-replacement-test","version":"1"}}})" "\n";
}

// Puts a file at `path` the way an installer does: written beside it, then
// renamed over it, so the path leads to a new inode.
void installFile(const std::string& path, const std::string& bytes, mode_t mode) {
  std::string staged = path + ".staged";
  writeFile(staged, bytes);
  ASSERT_EQ(chmod(staged.c_str(), mode), 0);
  ASSERT_EQ(rename(staged.c_str(), path.c_str()), 0) << std::strerror(errno);
}

void copyReceiver(const std::string& path) { installFile(path, readFile(kBinary), 0755); }

// Which file (device and inode): of a path, or the one a process is running.
std::pair<dev_t, ino_t> fileAt(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return {st.st_dev, st.st_ino};
}
std::pair<dev_t, ino_t> runningFile(pid_t pid) { return fileAt("/proc/" + std::to_string(pid) + "/exe"); }

std::set<int> openDescriptors(const std::string& folder) {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) fds.insert(std::stoi(entry.path().filename()));
  return fds;
}

// The descriptors every child of this test process inherits anyway: 0, 1, 2
// and whatever the test runner left open without close-on-exec.
std::set<int> inheritedDescriptors() {
  std::set<int> fds = {0, 1, 2};
  for (int fd : openDescriptors("/proc/self/fd")) {
    int flags = fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  return fds;
}

// Waits until the child has read everything written to its standard input.
void waitUntilRead(ChildProcess& child) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int unread = -1;
    ASSERT_EQ(ioctl(child.inputFd(), FIONREAD, &unread), 0);
    if (unread == 0) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the receiver did not read its input";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class SelfReplacement : public ::testing::Test {
 protected:
  void SetUp() override {
    copyReceiver(exe);
    copyReceiver(real);
  }

  std::unique_ptr<ChildProcess> start(const std::string& argv0, const std::string& program = "",
                                      const std::map<std::string, std::string>& env = {},
                                      const std::string& workingDirectory = "") {
    ChildOptions options;
    options.argv = {argv0};
    options.program = program;
    options.setEnv = env;
    options.setEnv["TESSARY_CAPTURE_ROOT"] = dir / "capture";
    options.workingDirectory = workingDirectory;
    return std::make_unique<ChildProcess>(options);
  }

  // An update that leaves its pid in the mark file and runs the real receiver.
  std::string wrapper() const {
    return "#!/bin/sh\necho $$ >> '" + mark + "'\nexec '" + real + "' \"$@\"\n";
  }
  std::string marks() const { return std::filesystem::exists(mark) ? readFile(mark) : ""; }

  // Ends the session: no more replies than expected, exit status 0.
  static void finish(ChildProcess& child) {
    child.closeInput();
    EXPECT_EQ(child.readAll(), "");
    EXPECT_EQ(child.wait(), 0);
  }

  TempDir dir;
  const std::string exe = dir / "tavix-capture";
  const std::string real = dir / "real-tavix-capture";
  const std::string mark = dir / "mark";
};

TEST_F(SelfReplacement, RenamedUpdateAnswersTheNextRequestInTheSameProcess) {
  auto child = start(exe);
  pid_t pid = child->pid();
  // Several requests in one write.
  child->write(ping(1) + ping(2) + ping(3));
  EXPECT_EQ(child->readLines(3), pongs(1, 3));
  EXPECT_EQ(runningFile(pid), fileAt(exe));

  installFile(exe, wrapper(), 0755);
  // Requests written one after another while the new image starts, then
  // several in one write once it runs.
  child->write(ping(4));
  child->write(ping(5));
  child->write(ping(6));
  EXPECT_EQ(child->readLines(3), pongs(4, 6));
  child->write(ping(7) + ping(8));
  EXPECT_EQ(child->readLines(2), pongs(7, 8));

  EXPECT_EQ(marks(), std::to_string(pid) + "\n");
  EXPECT_EQ(runningFile(pid), fileAt(real));
  EXPECT_EQ(child->readError(), kStarting + exe + "\n");
  finish(*child);
}

TEST_F(SelfReplacement, InPlaceRewriteIsAChange) {
  struct Case {
    const char* name;
    bool rewrite;  // new contents (the wrapper), or only a new modification time
  };
  for (const Case& c : {Case{"new contents", true}, Case{"new modification time only", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(mark);
    copyReceiver(exe);
    // The process runs another copy under the name `exe`: a file that is being
    // run cannot be written to (ETXTBSY), one that is only watched can.
    std::string running = dir / "running";
    copyReceiver(running);
    auto child = start(exe, running);
    pid_t pid = child->pid();
    child->write(ping(1));
    EXPECT_EQ(child->readLines(1), pong(1));

    auto before = fileAt(exe);
    if (c.rewrite) {
      int fd = open(exe.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      std::string script = wrapper();
      ASSERT_EQ(write(fd, script.data(), script.size()), ssize_t(script.size()));
      close(fd);
    }
    // Set explicitly: file times tick coarsely, so a quick write may keep the old one.
    timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123'456'789}};
    ASSERT_EQ(utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
    ASSERT_EQ(fileAt(exe), before);  // same inode

    child->write(ping(2));
    EXPECT_EQ(child->readLines(1), pong(2));
    EXPECT_EQ(child->readError(), kStarting + exe + "\n");
    EXPECT_EQ(runningFile(pid), fileAt(c.rewrite ? real : exe));
    EXPECT_EQ(marks(), c.rewrite ? std::to_string(pid) + "\n" : "");
    child->write(ping(3));
    EXPECT_EQ(child->readLines(1), pong(3));
    finish(*child);
    EXPECT_EQ(child->readError(), "");
  }
}

TEST_F(SelfReplacement, UpdateThatCannotStartIsReportedOnceAndServingGoesOn) {
  struct Case {
    const char* name;
    std::string contents;
    mode_t mode;
    int error;
  };
  const Case cases[] = {
      {"not a program", "this is not a program\n", 0755, ENOEXEC},
      {"interpreter missing", "#!/nonexistent/interpreter\n", 0755, ENOENT},
      {"not executable", "#!/bin/sh\nexit 0\n", 0644, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(mark);
    copyReceiver(exe);
    auto child = start(exe);
    pid_t pid = child->pid();
    auto original = fileAt(exe);
    child->write(ping(1));
    EXPECT_EQ(child->readLines(1), pong(1));

    installFile(exe, c.contents, c.mode);
    child->write(ping(2));
    EXPECT_EQ(child->readLines(1), pong(2));
    EXPECT_EQ(child->readError(), kStarting + exe + "\ntavix-capture: couldn't start " + exe + " (" +
                                      std::strerror(c.error) + "). This build keeps answering.\n");
    EXPECT_EQ(runningFile(pid), original);

    // The same file is not tried again.
    for (int id = 3; id <= 4; ++id) {
      child->write(ping(id));
      EXPECT_EQ(child->readLines(1), pong(id));
      EXPECT_EQ(child->readError(), "");
    }

    // A later update is.
    installFile(exe, wrapper(), 0755);
    child->write(ping(5));
    EXPECT_EQ(child->readLines(1), pong(5));
    EXPECT_EQ(child->readError(), kStarting + exe + "\n");
    EXPECT_EQ(marks(), std::to_string(pid) + "\n");
    EXPECT_EQ(runningFile(pid), fileAt(real));
    finish(*child);
  }
}

TEST_F(SelfReplacement, DeletedExecutableIsNotAChangeUntilANewOneAppears) {
  auto child = start(exe);
  pid_t pid = child->pid();
  auto original = fileAt(exe);
  child->write(ping(1));
  EXPECT_EQ(child->readLines(1), pong(1));

  ASSERT_EQ(unlink(exe.c_str()), 0);
  for (int id = 2; id <= 3; ++id) {
    child->write(ping(id));
    EXPECT_EQ(child->readLines(1), pong(id));
  }
  EXPECT_EQ(child->readError(), "");
  EXPECT_EQ(runningFile(pid), original);

  installFile(exe, wrapper(), 0755);
  child->write(ping(4));
  EXPECT_EQ(child->readLines(1), pong(4));
  EXPECT_EQ(child->readError(), kStarting + exe + "\n");
  EXPECT_EQ(marks(), std::to_string(pid) + "\n");
  finish(*child);
}

TEST_F(SelfReplacement, ProgramNameFoundThroughPathIsNeverReplaced) {
  // The first argument is a bare name: there is no such file in the working
  // directory, so the executable has no identity to compare.
  std::string bin = dir / "bin";
  std::string work = dir / "work";
  std::filesystem::create_directory(bin);
  std::filesystem::create_directory(work);
  std::string copy = bin + "/tavix-capture-copy";
  copyReceiver(copy);
  auto child = start("tavix-capture-copy", "", {{"PATH", bin}}, work);
  pid_t pid = child->pid();
  auto original = fileAt(copy);
  child->write(ping(1));
  EXPECT_EQ(child->readLines(1), pong(1));
  EXPECT_EQ(runningFile(pid), original);

  installFile(copy, wrapper(), 0755);
  for (int id = 2; id <= 3; ++id) {
    child->write(ping(id));
    EXPECT_EQ(child->readLines(1), pong(id));
  }
  EXPECT_EQ(runningFile(pid), original);
  EXPECT_EQ(marks(), "");
  finish(*child);
  EXPECT_EQ(child->readError(), "");
}

TEST_F(SelfReplacement, SymlinkedExecutableIsWatchedThroughItsTarget) {
  struct Case {
    const char* name;
    bool repointLink;  // or replace the file the link points at
  };
  for (const Case& c : {Case{"target replaced", false}, Case{"link pointed at a new file", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(mark);
    std::string target = dir / "target";
    std::string link = dir / "link";
    copyReceiver(target);
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
    auto child = start(link);
    pid_t pid = child->pid();
    child->write(ping(1));
    EXPECT_EQ(child->readLines(1), pong(1));

    if (c.repointLink) {
      std::string other = dir / "other";
      installFile(other, wrapper(), 0755);
      std::filesystem::remove(link + ".new");
      std::filesystem::create_symlink(other, link + ".new");
      ASSERT_EQ(rename((link + ".new").c_str(), link.c_str()), 0);
    } else {
      installFile(target, wrapper(), 0755);
    }
    child->write(ping(2));
    EXPECT_EQ(child->readLines(1), pong(2));
    EXPECT_EQ(child->readError(), kStarting + link + "\n");
    EXPECT_EQ(marks(), std::to_string(pid) + "\n");
    EXPECT_EQ(runningFile(pid), fileAt(real));
    finish(*child);
  }
}

TEST_F(SelfReplacement, RequestSplitOverSeveralReadsIsFinishedByTheCodeThatBeganIt) {
  auto child = start(exe);
  pid_t pid = child->pid();
  auto original = fileAt(exe);
  child->write(ping(1));
  EXPECT_EQ(child->readLines(1), pong(1));

  // The first part is read before the update lands, the rest after: the check
  // must wait for the line to end, or the part already read would be lost.
  std::string request = ping(2);
  child->write(request.substr(0, 10));
  waitUntilRead(*child);
  installFile(exe, wrapper(), 0755);
  child->write(request.substr(10, 10));
  waitUntilRead(*child);
  child->write(request.substr(20));
  EXPECT_EQ(child->readLines(1), pong(2));
  EXPECT_EQ(runningFile(pid), original);
  EXPECT_EQ(marks(), "");
  EXPECT_EQ(child->readError(), "");

  // The next request, at a line boundary, starts the update.
  child->write(ping(3));
  EXPECT_EQ(child->readLines(1), pong(3));
  EXPECT_EQ(child->readError(), kStarting + exe + "\n");
  EXPECT_EQ(marks(), std::to_string(pid) + "\n");
  finish(*child);
}

TEST_F(SelfReplacement, NewImageInheritsOnlyTheStandardDescriptors) {
  std::set<int> inherited = inheritedDescriptors();
  auto child = start(exe);
  pid_t pid = child->pid();
  // A handshake works in the capture folder under its lock first.
  child->write(initialize(1));
  std::string first = child->readLines(1);
  EXPECT_NE(first.find(R"("id":1,)"), std::string::npos) << first;
  EXPECT_TRUE(std::filesystem::exists(dir / "capture/capture.lock"));

  installFile(exe, wrapper(), 0755);
  child->write(ping(2));
  EXPECT_EQ(child->readLines(1), pong(2));
  EXPECT_EQ(marks(), std::to_string(pid) + "\n");
  EXPECT_EQ(openDescriptors("/proc/" + std::to_string(pid) + "/fd"), inherited);

  // And the new image can take the capture lock again.
  child->write(initialize(3));
  std::string again = child->readLines(1);
  first.replace(first.find(R"("id":1,)"), 7, R"("id":3,)");
  EXPECT_EQ(again, first);
  finish(*child);
}

}  // namespace
}  // namespace tavix
