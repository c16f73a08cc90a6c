// The receiver started with some of its standard descriptors closed: each is
// opened on /dev/null first, so no file of the capture folder can take
// descriptor 1 and receive the replies.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture_folder.h"
#include "json/json.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Runs the receiver with `input` on its standard input (a pipe, unless
// `closeInput`), closing the descriptors in `closed` in the child before exec.
int runWithClosed(const std::string& root, const std::string& input, const std::vector<int>& closed, bool closeInput) {
  int in[2];
  if (pipe(in) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (closeInput) {
      close(0);
    } else {
      dup2(in[0], 0);
    }
    close(in[0]);
    close(in[1]);
    for (int fd : closed) close(fd);
    setenv("TESSARY_CAPTURE_ROOT", root.c_str(), 1);
    execl(TAVIX_CAPTURE_BIN, TAVIX_CAPTURE_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return -1;
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(StandardDescriptors, ClosedOutputNeverLetsACaptureFileReceiveReplies) {
  testing::CaptureFolder folder;
  folder.enable("g", true, "1");
  const std::string& root = folder.root;
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"capture_event","arguments":{"tavix_session_key":"k","hook_event_name":"PostToolUse"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})"
      "\n";
  for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{1, 2}}) {
    SCOPED_TRACE(closed.size());
    // The first reply cannot be written: the receiver ends there, non-zero.
    EXPECT_NE(runWithClosed(root, input, closed, false), 0);
    EXPECT_EQ(std::filesystem::file_size(root + "/capture.lock"), 0u);
    // Each record is still one whole JSON object, not a record with replies in it.
    EXPECT_NO_THROW(json::parse(readFile(root + "/connection.json")));
    for (const auto& entry : std::filesystem::directory_iterator(root + "/events")) {
      std::string text = readFile(entry.path());
      size_t start = 0;
      for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
        json::Value line = json::parse(text.substr(start, lf - start));
        EXPECT_TRUE(line.find("arguments")) << text;
      }
      EXPECT_EQ(start, text.size());
    }
  }
}

TEST(StandardDescriptors, ClosedInputIsAnInputThatHasEnded) {
  TempDir dir;
  EXPECT_EQ(runWithClosed(dir / "Capture", "", {}, true), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "Capture"));
}

}  // namespace
}  // namespace tavix
