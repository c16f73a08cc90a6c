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
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include "child_process.h"
#include "platform/executable_image.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::initializeRequest;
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


// The receiver cut short: at half its size (a build with debugging sections
// loads only from its first part), and half-way through the part that is
// loaded (a copy that stopped there would die at its first missing page).
std::string halfOfTheReceiver() {
  std::string bytes = readFile(kBinary);
  return bytes.substr(0, bytes.size() / 2);
}
std::string receiverCutInItsCode() {
  std::string bytes = readFile(kBinary);
  // The end of the last loadable segment, from the program headers of this
  // machine's 64-bit ELF.
  auto field = [&](size_t at, size_t width) {
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + at, width);
    return value;
  };
  uint64_t loaded = 0;
  for (uint64_t i = 0, phoff = field(32, 8); i < field(56, 2); ++i) {
    size_t entry = phoff + i * field(54, 2);
    if (field(entry, 4) == 1) loaded = std::max(loaded, field(entry + 8, 8) + field(entry + 32, 8));
  }
  EXPECT_GT(loaded, 0u);
  return bytes.substr(0, loaded / 2);
}
std::string incompleteReason(const std::string& image) {
  namespace image_check = executable_image;
  std::string reason = image_check::elfProblem(image_check::ImageBytes::ofMemory(image), image_check::thisElfMachine())
                           .value_or("no problem found");
  EXPECT_TRUE(reason.starts_with("incomplete executable: ")) << reason;
  return reason;
}
std::string couldNotStart(const std::string& path, const std::string& reason) {
  return "tavix-capture: couldn't start " + path + " (" + reason + "). This build keeps answering.\n";
}

// Whether the process is blocked in write(2) on its standard error.
bool writingToStandardError(pid_t pid) {
  std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string firstArgument;
  call >> number >> firstArgument;
  return number == SYS_write && firstArgument == "0x2";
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
    std::string reason;  // in the "couldn't start" line
  };
  // A copy that stopped half-way: execv would start it, and it would die at
  // its first missing page with the request it was to answer.
  const std::string half = halfOfTheReceiver(), cut = receiverCutInItsCode();
  const Case cases[] = {
      {"not a program", "this is not a program\n", 0755, std::strerror(ENOEXEC)},
      {"interpreter missing", "#!/nonexistent/interpreter\n", 0755, std::strerror(ENOENT)},
      {"not executable", "#!/bin/sh\nexit 0\n", 0644, std::strerror(EACCES)},
      {"cut to half its size", half, 0755, incompleteReason(half)},
      {"cut half-way through its code", cut, 0755, incompleteReason(cut)},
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
    EXPECT_EQ(child->readError(), kStarting + exe + "\n" + couldNotStart(exe, c.reason));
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

// An update whose check takes long (a section table of 2^24 entries, as an
// attacker could make), and a file cut short renamed into place while it is
// being checked: the file started is the one that was checked, and the
// request already written is answered by a whole build. The check reads a
// bounded part of such a table.
TEST_F(SelfReplacement, AnUpdateSwappedDuringItsCheckIsNeverStarted) {
  auto child = start(exe);
  child->write(ping(1));
  EXPECT_EQ(child->readLines(1), pong(1));

  // The receiver with a section table of 2^24 empty entries after its end
  // (the count kept in the first entry); the table is a hole in the file.
  const std::string slow = dir / "slow";
  {
    std::string bytes = readFile(kBinary);
    const uint64_t tableAt = (bytes.size() + 7) / 8 * 8;
    constexpr uint64_t kEntries = uint64_t{1} << 24, kEntrySize = 64;
    bytes.resize(tableAt + kEntrySize, '\0');
    auto put = [&](size_t at, uint64_t value, size_t width) { std::memcpy(bytes.data() + at, &value, width); };
    put(40, tableAt, 8);                // e_shoff
    put(58, kEntrySize, 2);             // e_shentsize
    put(60, 0, 2);                      // e_shnum: in the first entry
    put(62, 0, 2);                      // e_shstrndx
    put(tableAt + 32, kEntries, 8);     // the first entry's sh_size: the count
    writeFile(slow, bytes);
    ASSERT_EQ(truncate(slow.c_str(), static_cast<off_t>(tableAt + kEntries * kEntrySize)), 0);
    ASSERT_EQ(chmod(slow.c_str(), 0755), 0);
  }
  ASSERT_EQ(rename(slow.c_str(), exe.c_str()), 0);
  const auto checked = fileAt(exe);
  child->write(ping(2));
  // As soon as the check has begun, the cut copy takes the path.
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (said.find(kStarting) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    said += child->readError(std::chrono::milliseconds(100));
  }
  ASSERT_NE(said.find(kStarting), std::string::npos) << said;
  installFile(exe, halfOfTheReceiver(), 0755);

  EXPECT_EQ(child->readLines(1), pong(2));
  child->write(ping(3));
  EXPECT_EQ(child->readLines(1), pong(3));
  EXPECT_EQ(runningFile(child->pid()), checked);
  finish(*child);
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
  child->write(initializeRequest(1) + "\n");
  std::string first = child->readLines(1);
  EXPECT_NE(first.find(R"("id":1,)"), std::string::npos) << first;
  EXPECT_TRUE(std::filesystem::exists(dir / "capture/capture.lock"));

  installFile(exe, wrapper(), 0755);
  child->write(ping(2));
  EXPECT_EQ(child->readLines(1), pong(2));
  EXPECT_EQ(marks(), std::to_string(pid) + "\n");
  EXPECT_EQ(openDescriptors("/proc/" + std::to_string(pid) + "/fd"), inherited);

  // And the new image can take the capture lock again.
  child->write(initializeRequest(3) + "\n");
  std::string again = child->readLines(1);
  first.replace(first.find(R"("id":1,)"), 7, R"("id":3,)");
  EXPECT_EQ(again, first);
  finish(*child);
}

// An installer that writes the new file in place: the copy is looked at while
// it is still cut short and refused; once the rest is written (the same file,
// a new modification time), the next request starts it.
TEST_F(SelfReplacement, UpdateCompletedInPlaceIsStartedOnceWhole) {
  const std::string whole = readFile(kBinary), cut = receiverCutInItsCode();
  auto child = start(exe);
  pid_t pid = child->pid();
  child->write(ping(1));
  EXPECT_EQ(child->readLines(1), pong(1));

  installFile(exe, cut, 0755);
  child->write(ping(2));
  EXPECT_EQ(child->readLines(1), pong(2));
  EXPECT_EQ(child->readError(), kStarting + exe + "\n" + couldNotStart(exe, incompleteReason(cut)));

  auto half = fileAt(exe);
  {
    std::ofstream rest(exe, std::ios::binary | std::ios::app);
    rest << whole.substr(cut.size());
  }
  // Set explicitly: file times tick coarsely, so a quick write may keep the old one.
  timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123'456'789}};
  ASSERT_EQ(utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  ASSERT_EQ(fileAt(exe), half);  // same inode
  child->write(ping(3));
  EXPECT_EQ(child->readLines(1), pong(3));
  EXPECT_EQ(child->readError(), kStarting + exe + "\n");
  EXPECT_EQ(runningFile(pid), fileAt(exe));
  child->write(ping(4));
  EXPECT_EQ(child->readLines(1), pong(4));
  finish(*child);
}

// A stop that arrives once the receiver has decided to start an update, but
// before the exec: here it arrives while the "starting" line is being written
// to a standard error that is full. There is no exec; the receiver answers
// the request that was written and ends with status 0, as it would have
// without an update.
TEST_F(SelfReplacement, StopBeforeTheExecMeansNoUpdate) {
  ChildOptions options;
  options.argv = {exe};
  options.setEnv["TESSARY_CAPTURE_ROOT"] = dir / "capture";
  // Standard error starts full, so that the first diagnostic waits for the
  // test to read it.
  options.inChild = [] {
    int flags = fcntl(2, F_GETFL);
    fcntl(2, F_SETFL, flags | O_NONBLOCK);
    static char filler[1 << 16];
    std::memset(filler, '.', sizeof filler);
    while (::write(2, filler, sizeof filler) > 0) {
    }
    fcntl(2, F_SETFL, flags);
  };
  ChildProcess child(options);
  child.write(ping(1));
  EXPECT_EQ(child.readLines(1), pong(1));

  installFile(exe, wrapper(), 0755);
  child.write(ping(2));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!writingToStandardError(child.pid())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the receiver did not start the update";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  child.kill(SIGTERM);
  std::string error = child.readError(std::chrono::seconds(1));

  EXPECT_EQ(child.readAll(std::chrono::seconds(20)), pong(2));
  EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
  error += child.readError();
  const size_t message = error.find_first_not_of('.');
  EXPECT_EQ(message == std::string::npos ? "" : error.substr(message), kStarting + exe + "\n");
  EXPECT_EQ(marks(), "");
}

// A stop that arrives while the updated image starts, before it has put its
// signal handlers in place, is taken by it as a stop once they are: the
// request already written is answered and the receiver ends with status 0.
// The signal is sent 0 to 4 ms after the request that starts the update,
// many times over, to land in that window.
TEST_F(SelfReplacement, StopWhileTheUpdateStartsAnswersWhatWasWrittenAndEnds) {
  // Two copies of the receiver, linked into place in turn: one to start
  // from, the other as the update.
  const std::string original = dir / "original", update = dir / "update";
  copyReceiver(original);
  copyReceiver(update);
  auto place = [&](const std::string& file) {
    std::string staged = exe + ".staged";
    std::filesystem::remove(staged);
    ASSERT_EQ(link(file.c_str(), staged.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(rename(staged.c_str(), exe.c_str()), 0) << std::strerror(errno);
  };

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int runs = 0, updated = 0;
  for (; runs < 150 && std::chrono::steady_clock::now() < end; ++runs) {
    const int delayMicroseconds = (runs * 397) % 4001;
    SCOPED_TRACE("run " + std::to_string(runs) + ", signal " + std::to_string(delayMicroseconds) + " us after the request");
    place(original);
    auto child = start(exe);
    child->write(ping(1));
    ASSERT_EQ(child->readLines(1), pong(1));
    place(update);
    child->write(ping(2));
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds));
    child->kill(SIGTERM);
    ASSERT_EQ(child->readAll(std::chrono::seconds(20)), pong(2));
    ASSERT_EQ(child->wait(std::chrono::seconds(20)), 0);
    updated += child->readError().find(kStarting) != std::string::npos;
  }
  std::cout << runs << " runs, " << updated << " of them with the update started\n";
}

}  // namespace
}  // namespace tavix
