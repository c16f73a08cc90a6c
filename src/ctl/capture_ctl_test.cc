// In-process tests of tavix-capturectl's commands: how it names a
// conversation, times and sizes, and clear's confirmation.

#include "ctl/capture_ctl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <sstream>

#include "digest/capture_digest.h"
#include "platform/json.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(CaptureCtl, ResolveSessionTakesAKeyOrADigest) {
  TempDir dir;
  HookCaptureStore store(dir.path());
  std::filesystem::create_directories(store.eventsDirectory());
  const std::string key = "session-1";
  const std::string digest = CaptureDigest::string(key);
  EXPECT_EQ(CaptureCtl::resolveSession(store, key), digest);
  EXPECT_EQ(CaptureCtl::resolveSession(store, digest), digest) << "a digest stands for itself";
  EXPECT_EQ(CaptureCtl::resolveSession(store, ""), CaptureDigest::string(""));

  // A key that happens to look like a digest: its own conversation wins when
  // only that one exists.
  const std::string hexKey = std::string(64, 'a');
  writeFile(store.eventsDirectory() + "/" + CaptureDigest::string(hexKey) + ".jsonl", "{}\n");
  EXPECT_EQ(CaptureCtl::resolveSession(store, hexKey), CaptureDigest::string(hexKey));
  writeFile(store.eventsDirectory() + "/" + hexKey + ".jsonl", "{}\n");
  EXPECT_EQ(CaptureCtl::resolveSession(store, hexKey), hexKey);
}

TEST(CaptureCtl, TimesAndSizesForPeople) {
  const char* saved = getenv("TZ");
  std::string previous = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(CaptureCtl::localTime(0), "2001-01-01 00:00:00");
  EXPECT_EQ(CaptureCtl::localTime(757382400.75, true), "2025-01-01 00:00:00 UTC");
  EXPECT_EQ(CaptureCtl::localTime(-0.5), "2000-12-31 23:59:59");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(CaptureCtl::localTime(0), "2001-01-01 01:00:00");
  if (saved) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  EXPECT_EQ(CaptureCtl::byteSize(0), "0 bytes");
  EXPECT_EQ(CaptureCtl::byteSize(1), "1 byte");
  EXPECT_EQ(CaptureCtl::byteSize(999), "999 bytes");
  EXPECT_EQ(CaptureCtl::byteSize(2600), "2.6 KB");
  EXPECT_EQ(CaptureCtl::byteSize(200'000'000), "200.0 MB");
}

// clear asks on a terminal; only "yes" clears.
TEST(CaptureCtl, ClearAsksFirst) {
  TempDir dir;
  const std::string root = dir / "Capture";
  HookCaptureStore store(root);
  store.setEnabled(true, 100, false);
  const std::string file = store.eventsDirectory() + "/" + CaptureDigest::string("k") + ".jsonl";
  writeFile(file, "{}\n");

  std::ostringstream out, err;
  std::string asked;
  std::optional<bool> answer;
  CaptureCtl::Console console{out, err, [] { return 200.0; },
                              [&](const std::string& question) {
                                asked = question;
                                return answer;
                              },
                              [] { return true; }};
  const process::Environment environment = {{"TESSARY_CAPTURE_ROOT", root}};

  answer = false;
  EXPECT_EQ(CaptureCtl::run({"clear"}, environment, console), CaptureCtl::kNo);
  EXPECT_EQ(asked, "Remove 1 captured conversation from " + root + " and start a new generation?");
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(store.policy()->enabledAt, 100);

  answer = true;
  EXPECT_EQ(CaptureCtl::run({"clear"}, environment, console), CaptureCtl::kDone) << err.str();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(store.policy()->enabledAt, 200);
  EXPECT_TRUE(store.policy()->enabled);
}

}  // namespace
}  // namespace tavix
