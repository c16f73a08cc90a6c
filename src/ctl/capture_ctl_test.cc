// In-process tests of tavix-capturectl's commands: how it names a
// conversation, times and sizes, and clear's confirmation.

#include "ctl/capture_ctl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <sstream>

#include "digest/capture_digest.h"
#include "json/json.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(CaptureCtl, ResolveSessionFindsTheConversationAKeyOrDigestNames) {
  TempDir dir;
  HookCaptureStore store(dir.path());
  std::filesystem::create_directories(store.eventsDirectory());
  std::filesystem::create_directories(store.sessionsDirectory());
  const std::string key = "384b442f-1111-4222-8333-444455556666";
  const std::string digest = CaptureDigest::string(key);
  EXPECT_THROW(CaptureCtl::resolveSession(store, key), std::exception) << "no conversation has that key yet";
  EXPECT_THROW(CaptureCtl::resolveSession(store, digest), std::exception) << "digits that begin no digest";

  // The key is read from the conversation's first event line.
  writeFile(store.eventsDirectory() + "/" + digest + ".jsonl",
            R"({"at":1,"generation":"g","tool":"capture_event","arguments":{"tavix_session_key":")" + key +
                R"(","hook_event_name":"SessionStart"}})" "\n");
  for (const std::string& name : {key, digest, digest.substr(0, 4), key.substr(0, 8), key.substr(0, 4)}) {
    EXPECT_EQ(CaptureCtl::resolveSession(store, name), digest) << name;
  }
  EXPECT_THROW(CaptureCtl::resolveSession(store, digest.substr(0, 3)), std::exception) << "three digits are too few";

  // An ask record alone makes a conversation known by its key and digest.
  const std::string asked = CaptureDigest::string("asked only");
  writeFile(store.sessionsDirectory() + "/" + asked + ".json", "{}");
  EXPECT_EQ(CaptureCtl::resolveSession(store, "asked only"), asked);
  EXPECT_EQ(CaptureCtl::resolveSession(store, asked.substr(0, 6)), asked);
}

TEST(CaptureCtl, TimesGivenOnTheCommandLine) {
  const char* saved = getenv("TZ");
  std::string previous = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const double now = 757382400 + 12 * 3600 + 30 * 60;  // 2025-01-01 12:30:00 UTC
  struct Case {
    const char* text;
    std::optional<double> at;
  };
  const Case cases[] = {
      {"90s", now - 90},
      {"15m", now - 900},
      {"1h30m", now - 5400},
      {"2h 30m ago", now - 9000},
      {"2d", now - 172800},
      {"1w", now - 604800},
      {"3 days", now - 259200},
      {"today", 757382400},
      {"yesterday", 757382400 - 86400},
      {"2025-01-01", 757382400},
      {"2025-01-01 10:12", 757382400 + 10 * 3600 + 12 * 60},
      {"2025-01-01 10:12:46", 757382400 + 10 * 3600 + 12 * 60 + 46},
      {"2025-01-01T10:12:46", 757382400 + 10 * 3600 + 12 * 60 + 46},
      {"2025-01-01T10:12:46Z", 757382400 + 10 * 3600 + 12 * 60 + 46},
      {"2025-01-01T10:12:46+01:00", 757382400 + 9 * 3600 + 12 * 60 + 46},
      {"2025-01-01T10:12:46-0230", 757382400 + 12 * 3600 + 42 * 60 + 46},
      {"2025-01-01T10:12:46.250Z", 757382400 + 10 * 3600 + 12 * 60 + 46.25},
      {"2025-01-01T00:00:00.123Z", 757382400.123},
      {"2025-01-01 10:12:46,5", 757382400 + 10 * 3600 + 12 * 60 + 46.5},
      {"2025-01-01T10:12:46.Z", std::nullopt},
      {"2025-01-01T10:12.5Z", std::nullopt},
      {"08:05", 757382400 + 8 * 3600 + 5 * 60},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"1 fortnight", std::nullopt},
      {"h", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-01-01 25:00", std::nullopt},
      {"2025-01-01 10", std::nullopt},
      {"08:05Z", std::nullopt},
      {"2025-01-01T10:12:46Zulu", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CaptureCtl::parseTime(c.text, now), c.at) << c.text;
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(CaptureCtl::parseTime("2025-01-01 10:00", now), 757382400 + 9 * 3600) << "local time";
  EXPECT_EQ(CaptureCtl::parseTime("2025-07-01 10:00", now), 757382400 + 181 * 86400 + 8 * 3600) << "summer time";
  if (saved) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  // To the millisecond, cut: never later than the time stored, and what
  // --since reads back as that time.
  struct Shown {
    double at;
    std::string iso;
  };
  const Shown shown[] = {
      {757382400.75, "2025-01-01T00:00:00.750Z"},   {757382400, "2025-01-01T00:00:00.000Z"},
      {757382400.123, "2025-01-01T00:00:00.123Z"},  {757382400.0019, "2025-01-01T00:00:00.001Z"},
      {757382400.9999, "2025-01-01T00:00:00.999Z"}, {787653661.4181232, "2025-12-17T08:41:01.418Z"},
      {-0.5, "2000-12-31T23:59:59.500Z"},            {-0.0001, "2000-12-31T23:59:59.999Z"},
  };
  for (const Shown& c : shown) {
    EXPECT_EQ(CaptureCtl::isoTime(c.at), c.iso) << c.at;
    std::optional<double> back = CaptureCtl::parseTime(c.iso, 0);
    ASSERT_TRUE(back.has_value()) << c.iso;
    EXPECT_LE(*back, c.at) << c.iso;
    EXPECT_GT(*back, c.at - 0.001) << c.iso;
  }
  EXPECT_EQ(CaptureCtl::isoTime(1e300), std::nullopt);
}

TEST(CaptureCtl, HelpWrapsUnderItsDescriptionColumn) {
  struct Case {
    const char* text;
    size_t width;
    const char* wrapped;
  };
  const Case cases[] = {
      {"short line\n", 20, "short line\n"},
      {"one two three four five six\n", 10, "one two\nthree four\nfive six\n"},
      {"  -f,--follow   Keep printing new events as they are filed\n", 40,
       "  -f,--follow   Keep printing new events\n                as they are filed\n"},
      {"  averyveryverylongwordthatcannotbreak x\n", 30, "  averyveryverylongwordthatcannotbreak\n  x\n"},
      {"\u65E5\u672C \u8A9E\u8A9E \u65E5\u672C", 9, "\u65E5\u672C \u8A9E\u8A9E\n\u65E5\u672C"},
      {"no wrap at width 0", 0, "no wrap at width 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(CaptureCtl::wrapText(c.text, c.width), c.wrapped) << c.text;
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
