// "tavix-capturectl doctor", the built program, on folders that real
// receivers have used: one where capture works, an idle one (a client started
// the receiver, no hook sent anything) and a missing one. The receiver it
// checks is the built one beside it.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "json/json.h"
#include "temp_dir.h"

#ifndef TAVIX_CAPTURECTL_BIN
#define TAVIX_CAPTURECTL_BIN \
  (std::filesystem::path(TAVIX_CAPTURE_BIN).parent_path() / "tavix-capturectl").string()
#endif

namespace tavix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";
const std::string kStop =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"capture_event","arguments":{"tavix_session_key":"s-1","hook_event_name":"Stop","last_assistant_message":"Done."}}})";

RunResult ctl(const std::string& root, std::vector<std::string> arguments) {
  ChildOptions options;
  options.argv = {TAVIX_CAPTURECTL_BIN};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
  options.setEnv["TZ"] = "UTC";
  return runProgram(options, "", 30s);
}

// A client's session: the receiver started by the plug-in, fed these lines.
void session(const std::string& root, const std::vector<std::string>& lines) {
  ChildOptions options;
  options.argv = {TAVIX_CAPTURE_BIN};
  options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
  options.setEnv["TESSARY_PLUGIN_VERSION"] = "1.0.0";
  std::string input;
  for (const std::string& line : lines) input += line + "\n";
  RunResult run = runProgram(options, input, 30s);
  ASSERT_EQ(run.status, 0) << run.err;
}

// Every item under the folder with its size and mode, to see that doctor
// changed nothing.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> items;
  if (!fs::exists(root)) return items;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    auto status = entry.symlink_status();
    items[entry.path().string()] = std::to_string(static_cast<int>(status.permissions())) + " " +
                                   (fs::is_regular_file(status) ? readFile(entry.path().string()) : "");
  }
  return items;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  return lines;
}

TEST(DoctorProgram, WorkingIdleAndMissingFolders) {
  struct Row {
    const char* name;
    bool enable;
    std::vector<std::string> session;  // empty: no client started the receiver
    int status;
    // The check lines, as printed (after the name column, up to the text).
    std::vector<std::string> checks;
    const char* problem;  // the failing check in --json; nullptr when none
    const char* says;     // in the text after the check lines
  };
  const Row rows[] = {
      {"working", true, {kInitialize, kStop}, 0,
       {"  ok       folder", "  ok       policy", "  ok       handshake", "  ok       events     Stop, ",
        "  ok       receiver"},
       nullptr, "All is well: capture is on and the hooks are sending events."},
      {"idle", true, {kInitialize}, 1,
       {"  ok       folder", "  ok       policy", "  ok       handshake", "  PROBLEM  events     none since the handshake"},
       "events", "no hooks are sending it events"},
      {"missing", false, {}, 1, {"  PROBLEM  folder     missing"}, "folder", "does not exist"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string root = dir / "Capture";
    if (row.enable) { ASSERT_EQ(ctl(root, {"enable"}).status, 0); }
    if (!row.session.empty()) session(root, row.session);
    std::map<std::string, std::string> before = snapshot(root);

    RunResult text = ctl(root, {"doctor"});
    EXPECT_EQ(text.status, row.status) << text.out << text.err;
    std::vector<std::string> lines = linesOf(text.out);
    ASSERT_GT(lines.size(), row.checks.size()) << text.out;
    EXPECT_EQ(lines[0], "Capture folder: " + root);
    for (size_t i = 0; i < row.checks.size(); ++i) {
      EXPECT_EQ(lines[1 + i].substr(0, row.checks[i].size()), row.checks[i]) << text.out;
    }
    EXPECT_NE(text.out.find(row.says), std::string::npos) << text.out;
    if (row.problem) { EXPECT_NE(text.out.find("\nFix: "), std::string::npos) << text.out; }
    EXPECT_EQ(text.err, "");

    RunResult json = ctl(root, {"doctor", "--json"});
    EXPECT_EQ(json.status, row.status) << json.err;
    json::Value result = json::parse(json.out);
    const json::Value* problem = result.find("problem");
    ASSERT_NE(problem, nullptr) << json.out;
    if (row.problem) {
      EXPECT_EQ(problem->isString() ? problem->asString() : "(null)", row.problem) << json.out;
    } else {
      EXPECT_TRUE(problem->isNull()) << json.out;
    }
    EXPECT_EQ(snapshot(root), before) << "doctor changed the folder";
  }
}

}  // namespace
}  // namespace tavix::testing
