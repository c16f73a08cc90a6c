// The ask flow called directly on a real folder, for what the whole-program
// sequences cannot reach: failing writes and the placeholder rule.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "capture_folder.h"
#include "digest/capture_digest.h"
#include "platform/errors.h"
#include "json/json.h"
#include "store/hook_capture_store.h"
#include "store_access.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::readFile;
using testing::runWithoutFileWrites;

struct Folder : testing::CaptureFolder {
  Folder() { prepare(); }
  std::optional<FirstMessageAsk> event(const std::string& session, const std::string& argumentsJson) {
    return HookCaptureStoreAccess::ask(store, CaptureTool::event, session, CaptureDigest::string(session),
                                       json::parse(argumentsJson), "g1");
  }
};

// A record that cannot be written makes the ask fail with nothing asked, and
// the file keeps what it held.
TEST(FirstMessageAsk, FailedWriteAsksNothingAndKeepsTheRecord) {
  Folder folder;
  ASSERT_FALSE(folder.event("s", R"({"hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"Fix it"})"));
  const std::string before = readFile(folder.recordPath("s"));
  int status = 0;
  ASSERT_NO_FATAL_FAILURE(runWithoutFileWrites(
      [&] { folder.event("s", R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})"); }, status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(readFile(folder.recordPath("s")), before);

  // Without the "sessions" folder, making a record fails the same way.
  Folder bare;
  ASSERT_EQ(::rmdir(bare.store.sessionsDirectory().c_str()), 0);
  EXPECT_THROW(bare.event("s", R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})"), FileWriteError);
  // Steps that write nothing do not notice.
  EXPECT_FALSE(bare.event("s", R"({"hook_event_name":"MessageDisplay","prompt_id":"p1"})"));
}

// An argument is a placeholder when its first character is "$", its second
// "{" and its last "}", compared as characters: a combining mark makes another
// character.
TEST(FirstMessageAsk, PlaceholderAgentIdsMeanTheMainAgent) {
  const struct {
    std::string agent;
    bool main;
  } cases[] = {
      {"${AGENT_ID}", true},
      {"${}", true},
      {"null", true},
      {"undefined", true},
      {"", true},
      {"${AGENT_ID}\u0301", false},
      {"${\u0301AGENT_ID}", false},
      {"$\u0301{AGENT_ID}", false},
      {"${AGENT_ID", false},
      {"AGENT_ID}", false},
      {"Null", false},
      {"sub-1", false},
  };
  Folder folder;
  int n = 0;
  for (const auto& c : cases) {
    json::Value arguments = json::parse(R"({"hook_event_name":"PostToolUse","prompt_id":"p1"})");
    arguments.set("agent_id", json::Value::string(c.agent));
    const std::string session = "s" + std::to_string(++n);
    auto asked = HookCaptureStoreAccess::ask(folder.store, CaptureTool::event, session, CaptureDigest::string(session),
                                             arguments, "g1");
    EXPECT_EQ(asked.has_value(), c.main) << c.agent;
    struct stat st;
    EXPECT_EQ(::lstat(folder.recordPath(session).c_str(), &st) == 0, c.main) << c.agent;
  }
}

}  // namespace
}  // namespace tavix
