// In-process tests of tavix-capturectl's command line: clear's confirmation.

#include "ctl/capture_ctl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "digest/capture_digest.h"
#include "store/hook_capture_store.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::TempDir;
using testing::writeFile;

// clear asks on a terminal; only "yes" clears.
TEST(CaptureCtl, ClearAsksFirst) {
  // Capture is enabled at time 100 and one event file is written for the digest of "k", so clear
  // finds one conversation.
  TempDir dir;
  const std::string root = dir / "Capture";
  HookCaptureStore store(root);
  store.setEnabled(true, 100, false);
  const std::string file = store.eventsDirectory() + "/" + CaptureDigest::string("k") + ".jsonl";
  writeFile(file, "{}\n");

  std::ostringstream out, err;
  std::string asked;
  std::optional<bool> answer;
  // The clock answers 200, and the asker records the question and answers with whatever `answer`
  // holds at that moment.
  CaptureCtl::Console console{out, err, [] { return 200.0; },
                              [&](const std::string& question) {
                                asked = question;
                                return answer;
                              },
                              [] { return true; }};
  // Points the command at the test folder.
  const process::Environment environment = {{"TESSARY_CAPTURE_ROOT", root}};

  // A refusal exits with kNo and leaves the file and the enabling time of 100 as they were.
  answer = false;
  EXPECT_EQ(CaptureCtl::run({"clear"}, environment, console), CaptureCtl::kNo);
  EXPECT_EQ(asked, "Remove 1 captured conversation from " + root + " and start a new generation?");
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(store.policy()->enabledAt, 100);

  // Saying yes removes the file and enables capture again at the clock's 200.
  answer = true;
  EXPECT_EQ(CaptureCtl::run({"clear"}, environment, console), CaptureCtl::kDone) << err.str();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(store.policy()->enabledAt, 200);
  EXPECT_TRUE(store.policy()->enabled);
}

}  // namespace
}  // namespace tavix
