// The receiver under an address-space limit: a request whose handling runs
// out of memory is still answered, nothing is filed half, and the requests
// after it are handled as usual. The real binary runs through real pipes on a
// real capture folder, once for each limit of a range that starts where the
// receiver's own start-up leaves off, so that the test does not hang on one
// figure of one build.

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "json/json.h"
#include "sanitized_build.h"
#include "temp_dir.h"


namespace tavix {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kFolderMessage = "Tavix\u2019s capture folder could not be opened.";
constexpr size_t kMiB = size_t{1} << 20;

std::string call(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}\n";
}

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n"; }

// A capture folder with capture switched on.
struct Folder {
  TempDir dir;
  std::string root = dir / "Capture";
  Folder() {
    std::filesystem::create_directories(root);
    writeFile(root + "/policy.json", R"({"enabled":true,"generation":"g","enabledAt":1})");
  }
  ChildOptions options() const {
    ChildOptions options;
    options.argv = {TAVIX_CAPTURE_BIN};
    options.setEnv = {{"TESSARY_CAPTURE_ROOT", root}};
    return options;
  }
};

// The bytes of address space the process holds, from /proc; nothing where
// the system does not tell.
std::optional<size_t> addressSpace(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return std::nullopt;
}

// What a started receiver holds once it has answered a ping.
std::optional<size_t> startedReceiverSize() {
  Folder folder;
  ChildProcess child(folder.options());
  child.write(ping(1));
  if (child.readLines(1).empty()) return std::nullopt;
  std::optional<size_t> size = addressSpace(child.pid());
  child.closeInput();
  child.wait();
  return size;
}

// Whether a receiver under the limit starts and answers a lone ping.
bool startsUnder(size_t limit, const ChildOptions& base) {
  ChildOptions options = base;
  options.inChild = [limit] {
    struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_AS, &rl);
  };
  const testing::RunResult run = testing::runProgram(options, ping(1), std::chrono::seconds(30));
  return run.status == 0 && run.out == R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n";
}

// Checks that the folder holds only whole event lines and whole records, and
// no temporary file left behind.
void expectWholeFiles(const std::string& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name.front(), '.') << "a temporary file left behind: " << path;
    const std::string text = readFile(path);
    if (entry.path().extension() == ".jsonl") {
      EXPECT_TRUE(text.empty() || text.back() == '\n') << "a torn line at the end of " << path;
      size_t start = 0;
      for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
        EXPECT_NO_THROW(json::parse(text.substr(start, lf - start))) << "a line that is not JSON in " << path;
      }
    } else if (entry.path().extension() == ".json") {
      EXPECT_NO_THROW(json::parse(text)) << "a record that is not JSON: " << path;
    } else {
      EXPECT_EQ(name, "capture.lock") << path;
    }
  }
}

// Under each limit of a range, from a little below where a started receiver
// stands (the limits there at which it cannot start at all are left out) to
// well past what a 3 MB event and a 3 MB prompt need: the handshake, the event,
// a ping, the prompt, a ping and a small event. Every request gets its
// reply, in order. A large request that runs out of memory is answered with
// -32603 (with its id, or null when even its id could not be read) or, for a
// complete hook event, with the capture-failure result; the pings after it
// get their plain replies and the small event is filed. The folder holds
// only whole lines and records at every limit.
TEST(MemoryLimit, EveryRequestIsAnsweredAndNothingIsFiledHalf) {
#ifdef TAVIX_SANITIZED_BUILD
  GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
#endif
  const std::optional<size_t> started = startedReceiverSize();
  if (!started) GTEST_SKIP() << "the system does not tell a process's address space";

  const std::string large(3'000'000, 'x');
  const std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n" +
      call(1, "capture_event",
           R"({"tavix_session_key":"s","hook_event_name":"PostToolUse","tool_response":")" + large + "\"}") +
      ping(2) +
      call(3, "capture_event",
           R"({"tavix_session_key":"t","hook_event_name":"UserPromptSubmit","prompt_id":"p","prompt":")" + large +
               "\"}") +
      ping(4) + call(5, "capture_event", R"({"tavix_session_key":"u","hook_event_name":"Stop","x":"y"})");

  // Each run takes well under a second; the time bound only keeps a machine
  // that is very slow from running the whole range.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int exhausted = 0;  // limits at which a large request ran out of memory
  int runs = 0;
  for (size_t limit = *started - 8 * kMiB; limit <= *started + 40 * kMiB; limit += 2 * kMiB) {
    if (std::chrono::steady_clock::now() > deadline) break;
    SCOPED_TRACE("address-space limit " + std::to_string(limit / kMiB) + " MiB");
    Folder folder;
    ChildOptions options = folder.options();
    // Below what a started receiver holds, the libraries alone may take all
    // there is; from there on it must start and answer.
    if (limit < *started && !startsUnder(limit, options)) continue;
    ++runs;
    options.inChild = [limit] {
      struct rlimit rl = {limit, limit};
      setrlimit(RLIMIT_AS, &rl);
    };
    testing::RunResult run = testing::runProgram(options, input, std::chrono::seconds(60));
    EXPECT_EQ(run.status, 0) << run.err;

    std::vector<std::string> replies;
    for (size_t start = 0, lf; (lf = run.out.find('\n', start)) != std::string::npos; start = lf + 1) {
      replies.push_back(run.out.substr(start, lf - start));
    }
    if (replies.size() != 6) {
      ADD_FAILURE() << "a request went unanswered:\n" << run.out.substr(0, 2000);
      continue;
    }
    for (int id : {2, 4}) {
      EXPECT_EQ(replies[id], R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})");
    }
    for (int id : {0, 1, 3, 5}) {
      const json::Value reply = json::parse(replies[id]);
      const json::Value* error = reply.find("error");
      const json::Value* result = reply.find("result");
      if (error) {
        // Only running out of memory makes an error here.
        EXPECT_TRUE(id == 1 || id == 3) << replies[id];
        EXPECT_EQ(error->find("code")->numberText(), "-32603") << replies[id];
        EXPECT_EQ(*error->findString("message"), kFolderMessage) << replies[id];
        const json::Value* echoed = reply.find("id");
        ASSERT_NE(echoed, nullptr);
        EXPECT_TRUE(echoed->isNull() || echoed->numberText() == std::to_string(id)) << replies[id];
        ++exhausted;
        continue;
      }
      ASSERT_NE(result, nullptr) << replies[id];
      EXPECT_EQ(reply.find("id")->numberText(), std::to_string(id));
      if (id == 0) continue;
      const json::Value* isError = result->find("isError");
      if (isError) {
        EXPECT_TRUE(id == 1 || id == 3) << "the small event after the large ones was not filed: " << replies[id];
        EXPECT_NE(replies[id].find("Tavix could not save this capture event."), std::string::npos) << replies[id];
        ++exhausted;
      }
    }
    expectWholeFiles(folder.root);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The range must reach down to where memory runs out, or it proves nothing.
  EXPECT_GT(exhausted, 0) << "no limit of " << runs << " made a large request run out of memory";
}

}  // namespace
}  // namespace tavix
