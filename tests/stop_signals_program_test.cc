// How the receiver takes the signals a client ends it with. The Claude client
// sends SIGINT, then SIGTERM about 100 ms later, then SIGKILL: the first two
// are one request to stop, so a call still being handled is finished and
// answered. A signal of a kind already received ends the receiver at once.
// Each case runs the real binary on a real capture folder, with a call held
// in progress by the capture lock, taken here as another receiver would.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "capture_folder.h"
#include "child_process.h"

namespace tavix {
namespace {

using testing::initializeRequest;
using testing::CaptureFolder;
using testing::ChildOptions;
using testing::ChildProcess;


std::string event(int id, const std::string& session) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"capture_event","arguments":{"tavix_session_key":")" + session +
         R"(","hook_event_name":"PostToolUse","tool_name":"Bash"}}})" "\n";
}


TEST(StopSignals, TwoKindsAreOneStopAndTheSameKindTwiceEndsAtOnce) {
  struct Case {
    const char* name;
    int first, second;
    int status;  // 0: the call is answered; otherwise 128 + the signal that ended it
  };
  const Case cases[] = {
      {"SIGINT, then SIGTERM (the Claude client)", SIGINT, SIGTERM, 0},
      {"SIGHUP, then SIGINT", SIGHUP, SIGINT, 0},
      {"SIGINT twice", SIGINT, SIGINT, 128 + SIGINT},
      {"SIGTERM twice", SIGTERM, SIGTERM, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureFolder folder;
    folder.enable();
    ChildOptions options;
    options.argv = {TAVIX_CAPTURE_BIN};
    options.setEnv = {{"TESSARY_CAPTURE_ROOT", folder.root}};
    ChildProcess child(options);
    child.write(initializeRequest(1) + "\n");
    ASSERT_NE(child.readLines(1).find(R"("id":1,)"), std::string::npos);

    // The call waits for the lock while both signals arrive, 100 ms apart.
    int lock = open((folder.root + "/capture.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    child.write(event(2, "k"));
    waitUntilRead(child);
    child.kill(c.first);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child.kill(c.second);

    if (c.status == 0) {
      close(lock);
      std::string reply = child.readAll();
      EXPECT_NE(reply.find(R"("id":2,)"), std::string::npos) << reply;
      EXPECT_EQ(reply.find("isError"), std::string::npos) << reply;
      EXPECT_EQ(child.wait(), 0);
      EXPECT_EQ(folder.eventLines("k").size(), 1u);
    } else {
      EXPECT_EQ(child.wait(), c.status);
      close(lock);
      EXPECT_EQ(child.readAll(), "");
      EXPECT_EQ(folder.eventLines("k").size(), 0u);
    }
  }
}

}  // namespace
}  // namespace tavix
