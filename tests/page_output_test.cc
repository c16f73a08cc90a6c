// Whole-program tests of where "tavix-capturectl page -o FILE" writes: a
// regular file is replaced whole, anything else (a named pipe, a device, a
// link) is written in place and stays what it was; and a stop signal during
// a long page leaves FILE as it was and no temporary file beside it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "digest/capture_digest.h"
#include "json/json.h"
#include "platform/files.h"
#include "temp_dir.h"

namespace tavix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

ChildOptions ctlOptions(const std::string& root, const std::vector<std::string>& arguments) {
  ChildOptions options;
  options.argv = {TAVIX_CAPTURECTL_BIN};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
  options.setEnv["TZ"] = "UTC";
  options.setEnv["TAVIX_PAGER"] = "cat";
  return options;
}

RunResult ctl(const std::string& root, const std::vector<std::string>& arguments) {
  return runProgram(ctlOptions(root, arguments), "", 60s);
}

// A capture folder with one conversation of `count` prompts of `size` bytes each.
std::string captureFolder(const TempDir& dir, int count, size_t size) {
  const std::string root = dir / "Capture";
  EXPECT_EQ(ctl(root, {"enable"}).status, 0);
  std::string lines;
  const std::string text(size, 'w');
  for (int i = 0; i < count; ++i) {
    lines += json::toString(json::Value::object(
                 {{"at", json::Value::number(819200000.0 + i)},
                  {"generation", json::Value::string("00000000-0000-4000-8000-000000000000")},
                  {"tool", json::Value::string("capture_event")},
                  {"arguments", json::Value::object({{"hook_event_name", json::Value::string("UserPromptSubmit")},
                                                     {"prompt", json::Value::string(std::to_string(i) + " " + text)},
                                                     {"tavix_session_key", json::Value::string("s")}})}})) +
             "\n";
  }
  writeFile(root + "/events/" + CaptureDigest::string("s") + ".jsonl", lines);
  return root;
}

// Two pages of the same folder are alike but for the time they were made,
// which has a fixed width.
void expectSamePage(const std::string& page, const std::string& expected) {
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page.substr(0, 100);
  EXPECT_TRUE(page.ends_with("</html>\n"));
  EXPECT_EQ(page.size(), expected.size());
}

struct stat statusOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

// Whatever "-o" names that is not a regular file gets the page in place and
// is the same kind of thing afterwards.
TEST(PageOutput, APipeADeviceOrALinkIsWrittenInPlaceNeverReplaced) {
  TempDir dir;
  const std::string root = captureFolder(dir, 3, 100);
  RunResult expected = ctl(root, {"page"});
  ASSERT_EQ(expected.status, 0) << expected.err;
  ASSERT_TRUE(expected.out.starts_with("<!DOCTYPE html>"));

  {
    SCOPED_TRACE("a named pipe with a reader waiting");
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    // The reader does not block, so that a page that never comes to it ends
    // the test rather than hanging it: until a writer has written, an empty
    // read only means none has come yet.
    std::thread reader([&] {
      int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      char buffer[65536];
      while (std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
          received.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 && !received.empty()) {
          break;
        } else {
          std::this_thread::sleep_for(5ms);
        }
      }
      ::close(fd);
    });
    RunResult result = ctl(root, {"page", "-o", fifo});
    reader.join();
    EXPECT_EQ(result.status, 0) << result.err;
    expectSamePage(received, expected.out);
    EXPECT_TRUE(S_ISFIFO(statusOf(fifo).st_mode));
  }
  {
    SCOPED_TRACE("a device node, the system's /dev/null made again in the test folder");
    const std::string device = dir / "null";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0)
        << "making a device node needs root, as the tests run: " << std::strerror(errno);
    ASSERT_EQ(::chmod(device.c_str(), 0666), 0);
    RunResult result = ctl(root, {"page", "-o", device});
    EXPECT_EQ(result.status, 0) << result.err;
    struct stat st = statusOf(device);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
  }
  {
    // The same link as /dev/stdout, made in the test folder, so that a
    // program that replaced it would not replace the system's.
    SCOPED_TRACE("a link to standard output (here a pipe), as /dev/stdout is");
    const std::string link = dir / "stdout";
    ASSERT_EQ(::symlink("/proc/self/fd/1", link.c_str()), 0);
    RunResult result = ctl(root, {"page", "-o", link});
    EXPECT_EQ(result.status, 0) << result.err;
    expectSamePage(result.out, expected.out);
    EXPECT_TRUE(S_ISLNK(statusOf(link).st_mode));
  }
  {
    SCOPED_TRACE("a link to a regular file: the link stays, the file holds the page and no more");
    const std::string target = dir / "target.html", link = dir / "link.html";
    writeFile(target, std::string(1 << 20, 'x'));
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(::symlink("target.html", link.c_str()), 0);
    RunResult result = ctl(root, {"page", "-o", link});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(S_ISLNK(statusOf(link).st_mode));
    expectSamePage(readFile(target), expected.out);
    EXPECT_EQ(statusOf(target).st_mode & 07777, 0644u);
  }
  {
    SCOPED_TRACE("a dangling link is not followed to create a file");
    const std::string link = dir / "dangling.html";
    ASSERT_EQ(::symlink("nowhere.html", link.c_str()), 0);
    RunResult result = ctl(root, {"page", "-o", link});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("No such file or directory"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(dir / "nowhere.html"));
    EXPECT_TRUE(S_ISLNK(statusOf(link).st_mode));
  }
  {
    SCOPED_TRACE("a regular file is replaced, owner-only");
    const std::string file = dir / "page.html";
    writeFile(file, "old page");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    RunResult result = ctl(root, {"page", "-o", file});
    EXPECT_EQ(result.status, 0) << result.err;
    expectSamePage(readFile(file), expected.out);
    EXPECT_EQ(statusOf(file).st_mode & 07777, 0600u);
  }
}

// A terminal closed (SIGHUP), Ctrl-\ (SIGQUIT), Ctrl-C or a kill during a
// long page: the page ends, FILE is as it was, and no temporary is left.
TEST(PageOutput, AStopSignalDuringALongPageLeavesTheFileAsItWas) {
  TempDir dir;
  // About 40 MB of captured prompts: a page that takes a while to make.
  const std::string root = captureFolder(dir, 4000, 10000);
  const std::string file = dir / "page.html";
  for (int signal : {SIGHUP, SIGQUIT, SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    writeFile(file, "old page");
    ChildProcess page(ctlOptions(root, {"page", "-o", file}));
    // The temporary appears when the page starts; the page is held still
    // while it is there, so that the signal comes in the middle of it.
    auto temporaries = [&] {
      std::vector<std::string> found;
      for (const auto& entry : files::listDirectory(dir.path(), false)) {
        if (entry.name.starts_with(".page.html.")) found.push_back(entry.name);
      }
      return found;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (temporaries().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    page.kill(SIGSTOP);
    ASSERT_EQ(temporaries().size(), 1u) << "the page was not seen being written";
    page.kill(signal);
    page.kill(SIGCONT);
    EXPECT_EQ(page.wait(), 130) << page.readError();
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    EXPECT_EQ(readFile(file), "old page");
  }
}

}  // namespace
}  // namespace tavix::testing
