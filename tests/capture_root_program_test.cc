// The capture folder's setting, TESSARY_CAPTURE_ROOT, set by mistake: the
// built receiver and the source tree's plug-in launcher, run in a project
// folder as the client runs them, with the setting empty or relative.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "json/json.h"
#include "reply_lines.h"
#include "temp_dir.h"

namespace tavix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kLauncher =
    (fs::path(TAVIX_GOLDEN_DIR).parent_path().parent_path() / "plugin" / "bin" / "start-receiver").string();

const std::string kRequests =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"capture_event","arguments":{"tavix_session_key":"s-1","hook_event_name":"UserPromptSubmit","prompt":"hello"}}})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"capture_event","arguments":{"note":"no hook"}}})"
    "\n";

// Every item under the folder with its mode and contents.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> items;
  struct stat own {};
  lstat(folder.c_str(), &own);
  items["."] = std::to_string(own.st_mode);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat status {};
    lstat(entry.path().c_str(), &status);
    items[fs::relative(entry.path(), folder).string()] =
        std::to_string(status.st_mode) + " " + (S_ISREG(status.st_mode) ? readFile(entry.path().string()) : "");
  }
  return items;
}

// A project folder as a person has one: mode 0755, with a "turns" folder
// of their own.
void makeProject(const std::string& project) {
  fs::create_directories(project + "/turns/2024");
  writeFile(project + "/turns/2024/notes.md", "mine\n");
  writeFile(project + "/README", "project\n");
  chmod(project.c_str(), 0755);
}

size_t occurrences(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

TEST(CaptureRoot, AnEmptySettingLeavesTheWorkingFolderAloneAndEveryStoreOperationFails) {
  TempDir dir;
  const std::string project = dir / "project";
  makeProject(project);
  const auto before = snapshot(project);

  ChildOptions options;
  options.argv = {TAVIX_CAPTURE_BIN};
  options.workingDirectory = project;
  options.setEnv["TESSARY_CAPTURE_ROOT"] = "";
  options.setEnv["TESSARY_PLUGIN_VERSION"] = "1.0.0";
  RunResult run = runProgram(options, kRequests, 30s);
  EXPECT_EQ(run.status, 0) << run.err;

  std::vector<json::Value> answers = replies(run.out);
  ASSERT_EQ(answers.size(), 3u) << run.out;
  // The handshake and the incomplete call, which need the folder, fail with
  // -32603; the hook's event is answered as a failed capture.
  for (size_t at : {0, 2}) {
    const json::Value* error = answers[at].find("error");
    ASSERT_NE(error, nullptr) << run.out;
    EXPECT_EQ(error->find("code")->asDouble(), -32603.0) << run.out;
  }
  const json::Value* result = answers[1].find("result");
  ASSERT_NE(result, nullptr) << run.out;
  EXPECT_TRUE(result->find("isError")->asBool()) << run.out;

  EXPECT_EQ(snapshot(project), before) << "the working folder was changed";
  EXPECT_EQ(occurrences(run.err, "TESSARY_CAPTURE_ROOT"), 1u) << run.err;
  EXPECT_NE(run.err.find("empty"), std::string::npos) << run.err;
}

TEST(CaptureRoot, ARelativeSettingNamesAFolderBelowTheWorkingFolderForTheReceiverRunByHand) {
  TempDir dir;
  const std::string project = dir / "project";
  makeProject(project);
  ChildOptions options;
  options.argv = {TAVIX_CAPTURE_BIN};
  options.workingDirectory = project;
  options.setEnv["TESSARY_CAPTURE_ROOT"] = "sub/../Capture";
  RunResult run = runProgram(options, kRequests, 30s);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::is_regular_file(project + "/Capture/connection.json")) << run.out << run.err;
  EXPECT_FALSE(fs::exists(project + "/sub"));
  EXPECT_TRUE(fs::exists(project + "/turns/2024/notes.md"));
  EXPECT_EQ(run.err, "");
}

// The launcher refuses the setting before it looks for a receiver: it
// completes the handshake (a failed one is remembered by the client and not
// tried again for a while) and answers each tool call with an error naming
// the variable and what to set, the same text as on standard error.
TEST(CaptureRoot, TheLauncherRefusesAnEmptyOrRelativeSettingBeforeTouchingAnything) {
  struct Row {
    const char* setting;
    const char* says;
  };
  const Row rows[] = {{"", "TESSARY_CAPTURE_ROOT is set but empty"},
                      {"Capture", "TESSARY_CAPTURE_ROOT is the relative path Capture"},
                      {"./x/../y \"q\"", "TESSARY_CAPTURE_ROOT is the relative path ./x/../y \"q\""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    TempDir dir;
    const std::string project = dir / "project";
    makeProject(project);
    const auto before = snapshot(project);
    ChildOptions options;
    options.argv = {kLauncher};
    options.workingDirectory = project;
    options.clearEnv = true;
    // A receiver on PATH that the launcher must not start.
    fs::create_directories(dir / "bin");
    fs::create_symlink(TAVIX_CAPTURE_BIN, dir / "bin/tavix-capture");
    options.setEnv["PATH"] = (dir / "bin") + ":/usr/bin:/bin";
    options.setEnv["TESSARY_CAPTURE_ROOT"] = row.setting;
    RunResult run = runProgram(options, kRequests, 30s);
    EXPECT_EQ(run.status, 1) << run.err;

    std::vector<json::Value> answers = replies(run.out);
    ASSERT_EQ(answers.size(), 3u) << run.out;
    ASSERT_NE(answers[0].find("result"), nullptr) << run.out;
    EXPECT_EQ(answers[0].find("result")->find("protocolVersion")->asString(), "2025-06-18");
    for (size_t at : {1, 2}) {
      const json::Value* result = answers[at].find("result");
      ASSERT_NE(result, nullptr) << run.out;
      EXPECT_TRUE(result->find("isError")->asBool());
      const std::string text = result->find("content")->asArray().at(0).find("text")->asString();
      EXPECT_EQ(text.rfind(row.says, 0), 0u) << text;
      EXPECT_NE(text.find("absolute path"), std::string::npos) << text;
      EXPECT_NE(text.find("unset TESSARY_CAPTURE_ROOT"), std::string::npos) << text;
      EXPECT_EQ(run.err, "tavix-capture plug-in: " + text + "\n");
    }
    EXPECT_EQ(snapshot(project), before) << "the project folder was changed";
  }
}

}  // namespace
}  // namespace tavix::testing
