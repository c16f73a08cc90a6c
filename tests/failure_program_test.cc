// The receiver under the faults a real machine hands it: a full disk and a
// file-size limit during an append, non-blocking standard descriptors, writers
// killed while replacing a record, folders the owner cannot list, an
// environment text that is not UTF-8, a closed standard output, and the
// client's SIGINT right after its last calls. Each runs the real binary
// through real pipes on a real capture folder.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "digest/capture_digest.h"
#include "file_checks.h"
#include "json/json.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::initializeRequest;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::modeOf;
using testing::present;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kPolicy = R"({"enabled":true,"generation":"g","enabledAt":1})";
constexpr const char* kCaptureFailure = "Tavix could not save this capture event.";


std::string event(int id, const std::string& session, const std::string& name, const std::string& text = "x") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"capture_event","arguments":{"tavix_session_key":")" + session +
         R"(","hook_event_name":")" + name + R"(","prompt_id":"p1","text":")" + text + "\"}}}\n";
}

// A capture folder with capture switched on.
struct Folder {
  TempDir dir;
  std::string root = dir / "Capture";
  Folder() {
    std::filesystem::create_directories(root);
    writeFile(root + "/policy.json", kPolicy);
  }
  std::string eventFile(const std::string& session) const {
    return root + "/events/" + CaptureDigest::string(session) + ".jsonl";
  }
  ChildOptions options() const {
    ChildOptions options;
    options.argv = {TAVIX_CAPTURE_BIN};
    options.setEnv = {{"TESSARY_CAPTURE_ROOT", root}};
    return options;
  }
};

// The lines of an event file; each must be a whole JSON object.
std::vector<json::Value> wholeLines(const std::string& path) {
  std::vector<json::Value> lines;
  const std::string text = readFile(path);
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(json::parse(text.substr(start, lf - start)));
  }
  EXPECT_EQ(start, text.size()) << "a torn line at the end of " << path;
  return lines;
}


// Holds the capture lock as another receiver would, so that the child's next
// call waits inside its store operation. Released by closing the descriptor.
int holdCaptureLock(const Folder& folder) {
  int lock = open((folder.root + "/capture.lock").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(lock, 0);
  EXPECT_EQ(flock(lock, LOCK_EX), 0);
  return lock;
}

void limitFileSize(rlim_t bytes) {
  struct rlimit limit = {bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
}

// An event too large for the file-size limit between two that fit: the large
// one fails with the capture-failure result and leaves no part of itself, the
// others are saved, and the receiver keeps answering. With SIGXFSZ ignored
// from the start (as a full disk behaves: part of the line written, then a
// failure), and with the signal's default action, which would end the process.
TEST(Failures, AnAppendThatFailsPartWayIsCutBackAndTheReceiverGoesOn) {
  for (bool signalIgnored : {true, false}) {
    SCOPED_TRACE(signalIgnored ? "full disk" : "file-size limit");
    Folder folder;
    ChildOptions options = folder.options();
    options.inChild = [signalIgnored] {
      if (signalIgnored) signal(SIGXFSZ, SIG_IGN);
      limitFileSize(64 * 1024);
    };
    ChildProcess child(options);
    child.write(event(1, "k", "PostToolUse", "small"));
    child.write(event(2, "k", "PostToolUse", std::string(100 * 1024, 'y')));
    child.write(event(3, "k", "PostToolUse", "small again"));
    std::string replies = child.readLines(3);
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
    ASSERT_EQ(std::count(replies.begin(), replies.end(), '\n'), 3) << replies;
    const std::string second = replies.substr(replies.find('\n') + 1);
    EXPECT_NE(second.substr(0, second.find('\n')).find(kCaptureFailure), std::string::npos) << replies;
    std::vector<json::Value> lines = wholeLines(folder.eventFile("k"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(*lines[0].find("arguments")->findString("text"), "small");
    EXPECT_EQ(*lines[1].find("arguments")->findString("text"), "small again");
  }
}

// A request written in two pieces to a non-blocking standard input is
// answered; a reply larger than a pipe holds goes out whole on a non-blocking
// standard output that the client drains only later.
TEST(Failures, NonBlockingStandardDescriptorsAreWaitedOn) {
  Folder folder;
  {
    ChildOptions options = folder.options();
    options.inChild = [] { fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK); };
    ChildProcess child(options);
    const std::string request = R"({"jsonrpc":"2.0","id":7,"method":"ping"})" "\n";
    child.write(request.substr(0, 12));
    waitUntilRead(child);
    child.write(request.substr(12));
    EXPECT_EQ(child.readLines(1), R"({"id":7,"jsonrpc":"2.0","result":{}})" "\n");
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
  }
  {
    ChildOptions options = folder.options();
    options.inChild = [] { fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK); };
    ChildProcess child(options);
    const std::string id(200 * 1024, 'i');
    child.write(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"ping"})" "\n");
    child.closeInput();
    std::string reply = child.readAll();
    EXPECT_EQ(reply, R"({"id":")" + id + R"(","jsonrpc":"2.0","result":{}})" "\n");
    EXPECT_EQ(child.wait(), 0);
  }
}

// Temporary files that killed writers left while replacing a record are
// removed by the next locked operation, whatever their age: every writer holds
// the lock, so none of them is still at work. Names of any other form stay.
TEST(Failures, TemporaryFilesOfKilledWritersAreRemovedOnceAbandoned) {
  Folder folder;
  std::filesystem::create_directories(folder.root + "/sessions");
  const std::string uuid = "0F3C2A1B-7D4E-4F6A-8B9C-0D1E2F3A4B5C";
  const std::string digest = CaptureDigest::string("other");
  const std::vector<std::string> abandoned = {folder.root + "/.connection.json." + uuid,
                                              folder.root + "/.policy.json." + uuid,
                                              folder.root + "/sessions/." + digest + ".json." + uuid,
                                              folder.root + "/.connection.json.9F3C2A1B-7D4E-4F6A-8B9C-0D1E2F3A4B5C"};
  const std::vector<std::string> kept = {folder.root + "/.connection.json.tmp",
                                         folder.root + "/sessions/.notes." + uuid + ".bak"};
  for (const std::string& path : abandoned) writeFile(path, "{");
  for (const std::string& path : kept) writeFile(path, "{");
  // Two minutes old, except the last of those abandoned, which is new.
  const timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  for (size_t i = 0; i + 1 < abandoned.size(); ++i) {
    ASSERT_EQ(utimensat(AT_FDCWD, abandoned[i].c_str(), old, 0), 0);
  }
  for (const std::string& path : kept) ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);

  testing::RunResult run = testing::runProgram(folder.options(), event(1, "k", "UserPromptSubmit"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find("isError"), std::string::npos) << run.out;
  for (const std::string& path : abandoned) EXPECT_FALSE(present(path)) << path;
  for (const std::string& path : kept) EXPECT_TRUE(present(path)) << path;
}

// A capture folder or "events" folder at mode 0300 (no read permission for
// its owner) is restored to 0700 and the event is saved. The receiver runs as
// an ordinary user, for whom the permission bits count.
TEST(Failures, FolderModesAreRestoredWithoutReadPermission) {
  for (const std::string& which : {std::string(), std::string("/events")}) {
    SCOPED_TRACE("folder" + which);
    Folder folder;
    std::filesystem::create_directories(folder.root + "/events");
    std::filesystem::create_directories(folder.root + "/sessions");
    ChildOptions options = folder.options();
    if (geteuid() == 0) {
      const uid_t user = 65534;
      ASSERT_EQ(chmod(folder.dir.path().c_str(), 0711), 0);
      for (const char* name : {"", "/events", "/sessions", "/policy.json"}) {
        ASSERT_EQ(chown((folder.root + name).c_str(), user, user), 0);
      }
      options.inChild = [user] {
        if (setgid(user) != 0 || setuid(user) != 0) _exit(125);
      };
    }
    ASSERT_EQ(chmod((folder.root + which).c_str(), 0300), 0);
    testing::RunResult run = testing::runProgram(options, event(1, "k", "PostToolUse"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("isError"), std::string::npos) << run.out;
    EXPECT_EQ(modeOf(folder.root + which), 0700u);
    EXPECT_EQ(wholeLines(folder.eventFile("k")).size(), 1u);
  }
}

// A plug-in version that is not UTF-8 reaches neither the reply nor
// connection.json raw: each invalid sequence becomes U+FFFD, and every later
// handshake still works.
TEST(Failures, APluginVersionThatIsNotUtf8IsRepaired) {
  Folder folder;
  ChildOptions options = folder.options();
  options.setEnv["TESSARY_PLUGIN_VERSION"] = "1.4\xff\xc3";
  for (int run = 0; run < 2; ++run) {
    testing::RunResult result = testing::runProgram(options, initializeRequest(1) + "\n");
    EXPECT_EQ(result.status, 0);
    json::Value reply = json::parse(result.out.substr(0, result.out.size() - 1));
    ASSERT_TRUE(reply.find("result")) << result.out;
    EXPECT_EQ(*reply.find("result")->find("serverInfo")->findString("version"), "1.4\uFFFD\uFFFD");
    json::Value connection = json::parse(readFile(folder.root + "/connection.json"));
    EXPECT_EQ(*connection.findString("pluginVersion"), "1.4\uFFFD\uFFFD");
  }
}

// Started with standard output closed, the receiver says so on standard
// error at its first reply and ends with a non-zero status.
TEST(Failures, AClosedStandardOutputIsReportedAtTheFirstReply) {
  Folder folder;
  ChildOptions options = folder.options();
  options.inChild = [] { close(1); };
  ChildProcess child(options);
  child.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  child.closeInput();
  EXPECT_NE(child.wait(), 0);
  std::string error = child.readError();
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
  EXPECT_NE(error.find("standard output"), std::string::npos) << error;
}

// The client ends the receiver with SIGINT right after writing its last hook
// calls, while the first of them is still waiting for the capture lock (held
// here): every call is filed, its reply written, and the receiver exits 0,
// whether the client still reads the replies or is gone.
TEST(Failures, StopSignalsFinishTheCallsAlreadyWritten) {
  for (bool readerStays : {true, false}) {
    SCOPED_TRACE(readerStays ? "reader stays" : "reader gone");
    Folder folder;
    ChildProcess child(folder.options());
    child.write(initializeRequest(1) + "\n");
    ASSERT_NE(child.readLines(1).find(R"("id":1)"), std::string::npos);
    int lock = holdCaptureLock(folder);
    ASSERT_GE(lock, 0);
    std::string calls;
    for (int n = 0; n < 20; ++n) calls += event(2 + n, "k", "StopFailure", std::to_string(n));
    child.write(calls);
    child.kill(SIGINT);
    if (!readerStays) close(child.outputFd());
    close(lock);
    if (readerStays) {
      std::string replies = child.readAll();
      EXPECT_EQ(std::count(replies.begin(), replies.end(), '\n'), 20) << replies;
      EXPECT_EQ(replies.find("isError"), std::string::npos) << replies;
    }
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(wholeLines(folder.eventFile("k")).size(), 20u);
  }
}

}  // namespace
}  // namespace tavix
