// Several receivers on one capture folder at once, and receivers killed while
// they record: the lock must keep event lines whole and in one piece each,
// and the atomic record writes must never leave a partial record behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture_folder.h"
#include "child_process.h"
#include "digest/capture_digest.h"
#include "platform/files.h"
#include "json/json.h"
#include "store/capture_policy.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::readFile;
using testing::writeFile;

std::string captureEvent(int id, const std::string& session, const std::string& hookEvent, int writer, int n,
                         const std::string& padding) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"capture_event","arguments":{"tavix_session_key":")" + session +
         R"(","hook_event_name":")" + hookEvent + R"(","writer":)" + std::to_string(writer) +
         R"(,"n":)" + std::to_string(n) + R"(,"text":")" + padding + "\"}}}\n";
}

std::optional<json::Value> parsed(const std::string& line) {
  try {
    return json::parse(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TEST(StoreConcurrency, ManyReceiversRecordingIntoOneSessionLoseAndInterleaveNothing) {
  constexpr int kWriters = 8;
  constexpr int kEvents = 500;
  testing::CaptureFolder folder;
  folder.enable("generation-1");
  const std::string& root = folder.root;

  std::vector<std::unique_ptr<ChildProcess>> children;
  std::vector<std::thread> feeders;
  for (int writer = 0; writer < kWriters; ++writer) {
    ChildOptions options;
    options.argv = {TAVIX_CAPTURE_BIN};
    options.setEnv = {{"TESSARY_CAPTURE_ROOT", root}};
    children.push_back(std::make_unique<ChildProcess>(options));
    std::string input;
    // Texts of varied length, some long enough to need more than one pipe buffer.
    for (int n = 0; n < kEvents; ++n) {
      input += captureEvent(n + 1, "shared", "PostToolUse", writer, n, std::string((n * 37 + writer * 101) % 9000, 'a' + writer));
    }
    // Fed from a thread of its own, so that no receiver waits on a full pipe while we read another.
    feeders.emplace_back([child = children.back().get(), input = std::move(input)] {
      child->write(input);
      child->closeInput();
    });
  }
  for (auto& child : children) {
    std::string replies = child->readAll(std::chrono::seconds(120));
    std::vector<std::string> lines = testing::lines(replies);
    EXPECT_EQ(lines.size(), static_cast<size_t>(kEvents));
    for (const std::string& line : lines) EXPECT_NE(line.find(R"(\"continue\":true)"), std::string::npos) << line;
    EXPECT_EQ(child->wait(), 0);
  }
  for (auto& feeder : feeders) feeder.join();

  const std::string text = readFile(root + "/events/" + CaptureDigest::string("shared") + ".jsonl");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines = testing::lines(text);
  EXPECT_EQ(lines.size(), static_cast<size_t>(kWriters * kEvents));
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    std::optional<json::Value> event = parsed(line);
    ASSERT_TRUE(event && event->isObject()) << line.substr(0, 200);
    const json::Value* arguments = event->find("arguments");
    ASSERT_NE(arguments, nullptr);
    int writer = static_cast<int>(*arguments->find("writer")->asDouble());
    int n = static_cast<int>(*arguments->find("n")->asDouble());
    EXPECT_EQ(arguments->findString("text")->size(), static_cast<size_t>((n * 37 + writer * 101) % 9000));
    EXPECT_TRUE(seen.emplace(writer, n).second) << "twice: " << writer << "/" << n;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kEvents));
  CaptureConnection connection = CaptureConnection::fromJSON(json::parse(readFile(root + "/connection.json")));
  EXPECT_EQ(connection.lastEvent, "PostToolUse");
}

// Runs the receiver on the requests in `inputFile`, replies thrown away.
pid_t startReceiver(const std::string& inputFile, const std::string& root) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(inputFile.c_str(), O_RDONLY);
    int out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setenv("TESSARY_CAPTURE_ROOT", root.c_str(), 1);
    const char* argv[] = {TAVIX_CAPTURE_BIN, nullptr};
    ::execv(TAVIX_CAPTURE_BIN, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  return pid;
}

// Every line of an event file is a whole JSON object, except a line cut by a
// killed writer; a cut line is always followed by a whole one (or ends the file).
void checkEventFile(const std::string& path, size_t& wholeLines, size_t& tornLines) {
  std::vector<std::string> lines = testing::lines(readFile(path));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<json::Value> event = parsed(lines[i]);
    if (event && event->isObject() && event->find("arguments") != nullptr) {
      ++wholeLines;
      continue;
    }
    ++tornLines;
    if (i + 1 < lines.size()) {
      EXPECT_TRUE(parsed(lines[i + 1])) << "a torn line is followed by another broken one in " << path;
    }
  }
}

TEST(StoreConcurrency, ReceiversKilledWhileRecordingLeaveWholeRecordsAndWholeLines) {
  constexpr int kKills = 300;
  constexpr int kAtOnce = 6;
  testing::CaptureFolder folder;
  folder.enable("generation-1");
  const std::string& root = folder.root;

  // A long mix of handshakes, tool events and prompts (which run retention)
  // over a few sessions, with texts up to 64 KB so that writes take a while.
  std::string input;
  std::mt19937 random(12345);
  for (int n = 0; n < 3000; ++n) {
    int kind = n % 10;
    if (kind == 0) {
      input += R"({"jsonrpc":"2.0","id":)" + std::to_string(n) + R"(,"method":"initialize","params":{}})" "\n";
    } else {
      size_t length = random() % (kind == 5 ? 65'536 : 2'048);
      input += captureEvent(n, "session-" + std::to_string(n % 3), kind == 3 ? "UserPromptSubmit" : "PostToolUse", 0,
                            n, std::string(length, 'x'));
    }
  }
  const std::string inputFile = folder.dir / "requests.jsonl";
  writeFile(inputFile, input);

  std::vector<pid_t> running;
  int kills = 0;
  int cleanExits = 0;
  while (kills < kKills) {
    while (running.size() < kAtOnce) running.push_back(startReceiver(inputFile, root));
    ::usleep(2'000 + random() % 60'000);
    size_t victim = random() % running.size();
    ::kill(running[victim], SIGKILL);
    int status;
    ::waitpid(running[victim], &status, 0);
    if (WIFSIGNALED(status)) {
      ++kills;
    } else {
      ++cleanExits;  // finished all its requests before the signal
    }
    running.erase(running.begin() + static_cast<long>(victim));
  }
  for (pid_t pid : running) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // One more receiver, run to its end, records after all the damage.
  {
    ChildOptions options;
    options.argv = {TAVIX_CAPTURE_BIN};
    options.setEnv = {{"TESSARY_CAPTURE_ROOT", root}};
    auto result = testing::runProgram(options, captureEvent(1, "session-0", "PostToolUse", 9, 9, "last"));
    EXPECT_EQ(result.status, 0);
  }

  // The records are whole.
  EXPECT_NO_THROW(CapturePolicy::fromJSON(json::parse(readFile(root + "/policy.json"))));
  EXPECT_NO_THROW(CaptureConnection::fromJSON(json::parse(readFile(root + "/connection.json"))));

  // Temporary files a killed writer left behind are owner-only.
  for (const std::string& folder : {root, root + "/sessions", root + "/events"}) {
    for (const auto& entry : files::listDirectory(folder, false)) {
      if (entry.name.front() != '.') continue;
      std::optional<files::Attributes> attributes = files::linkAttributes(folder + "/" + entry.name);
      ASSERT_TRUE(attributes);
      EXPECT_EQ(attributes->permissions & 077, 0u) << entry.name;
    }
  }

  size_t wholeLines = 0, tornLines = 0;
  for (const auto& entry : files::listDirectory(root + "/events", false)) {
    checkEventFile(root + "/events/" + entry.name, wholeLines, tornLines);
  }
  EXPECT_GT(wholeLines, 0u);
  std::vector<std::string> last = testing::lines(readFile(root + "/events/" + CaptureDigest::string("session-0") + ".jsonl"));
  ASSERT_FALSE(last.empty());
  std::optional<json::Value> lastEvent = parsed(last.back());
  ASSERT_TRUE(lastEvent);
  EXPECT_EQ(*lastEvent->find("arguments")->findString("text"), "last");
  std::cout << kills << " receivers killed (" << cleanExits << " ended first), " << wholeLines << " whole lines, "
            << tornLines << " torn\n";
}

}  // namespace
}  // namespace tavix
