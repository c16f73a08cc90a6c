// Times as tavix-capturectl reads them from a command line and shows them.

#include "ctl/times.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace tavix {
namespace {

// TZ is set to UTC so that local times equal UTC. The previous value is saved for restoring, and
// tzset makes each change take effect.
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
  // The reference midnight is 757382400, which is 8766 days of 86400 seconds. Durations subtract
  // from 12:30, and "today" and "yesterday" fall on midnights. For 2024-02-29, the 307 days up to
  // 2025-01-01 are February 29 plus March through December.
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
      {"2025-02-29", std::nullopt},
      {"2025-04-31", std::nullopt},
      {"2024-02-29", 757382400 - 307 * 86400},
      {"2025-01-01 25:00", std::nullopt},
      {"2025-01-01 10", std::nullopt},
      {"08:05Z", std::nullopt},
      {"2025-01-01T10:12:46Zulu", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CaptureCtl::parseTime(c.text, now), c.at) << c.text;
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // Berlin is UTC+1 in January, so 10:00 local is 09:00 UTC.
  EXPECT_EQ(CaptureCtl::parseTime("2025-01-01 10:00", now), 757382400 + 9 * 3600) << "local time";
  // Berlin is UTC+2 in summer. July 1 is 181 days after January 1, and 10:00 local is 08:00 UTC.
  EXPECT_EQ(CaptureCtl::parseTime("2025-07-01 10:00", now), 757382400 + 181 * 86400 + 8 * 3600) << "summer time";
  // The original zone is restored, or unset if there was none, so later tests see it unchanged.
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
  // The cases check that milliseconds are cut, never rounded: .9999 shows .999 and
  // 787653661.4181232 shows .418. -0.5 and -0.0001 exercise the branch for times before 2001.
  const Shown shown[] = {
      {757382400.75, "2025-01-01T00:00:00.750Z"},   {757382400, "2025-01-01T00:00:00.000Z"},
      {757382400.123, "2025-01-01T00:00:00.123Z"},  {757382400.0019, "2025-01-01T00:00:00.001Z"},
      {757382400.9999, "2025-01-01T00:00:00.999Z"}, {787653661.4181232, "2025-12-17T08:41:01.418Z"},
      {-0.5, "2000-12-31T23:59:59.500Z"},            {-0.0001, "2000-12-31T23:59:59.999Z"},
  };
  for (const Shown& c : shown) {
    EXPECT_EQ(CaptureCtl::isoTime(c.at), c.iso) << c.at;
    // Each ISO text must read back to a time no later than the stored one and less than a
    // millisecond earlier. This is what lets --since with a shown time include its event.
    std::optional<double> back = CaptureCtl::parseTime(c.iso, 0);
    ASSERT_TRUE(back.has_value()) << c.iso;
    EXPECT_LE(*back, c.at) << c.iso;
    EXPECT_GT(*back, c.at - 0.001) << c.iso;
  }
  // 1e300 lies outside isoTime's ±1e15 range.
  EXPECT_EQ(CaptureCtl::isoTime(1e300), std::nullopt);
}

TEST(CaptureCtl, TimesForPeople) {
  const char* saved = getenv("TZ");
  std::string previous = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // localTime floors, so .75 still shows 00:00:00, and -0.5 shows the last second of 2000.
  EXPECT_EQ(CaptureCtl::localTime(0), "2001-01-01 00:00:00");
  EXPECT_EQ(CaptureCtl::localTime(757382400.75, true), "2025-01-01 00:00:00 UTC");
  EXPECT_EQ(CaptureCtl::localTime(-0.5), "2000-12-31 23:59:59");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // Berlin's winter offset shows the 2001 reference an hour later.
  EXPECT_EQ(CaptureCtl::localTime(0), "2001-01-01 01:00:00");
  if (saved) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace tavix
