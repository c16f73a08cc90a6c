// Retention on a real capture folder, with modification times set by the test.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "capture_folder.h"
#include "digest/capture_digest.h"
#include "file_checks.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "store/hook_capture_store.h"
#include "store_access.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::names;
using testing::present;
using testing::writeFile;

constexpr double kNow = 800'000'000;  // a whole second, so boundaries are exact
constexpr double kWeek = 604'800;

// Sets the modification time, given as seconds since 2001-01-01T00:00:00Z.
void setModified(const std::string& path, double when) {
  double unix = when + clock::kReferenceOffset;
  double seconds = std::floor(unix);
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(std::llround((unix - seconds) * 1e9));
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct Folder : testing::CaptureFolder {
  Folder() { prepare(); }
  // A conversation: its event file modified at `when`, and its ask record.
  std::string conversation(const std::string& key, double when, bool withRecord = true) {
    std::string stem = CaptureFolder::conversation(key, withRecord);
    setModified(events + "/" + stem + ".jsonl", when);
    return stem;
  }
  bool kept(const std::string& stem) const {
    bool event = present(events + "/" + stem + ".jsonl");
    EXPECT_EQ(present(sessions + "/" + stem + ".json"), event) << "ask record does not follow " << stem;
    return event;
  }
  void prune(double now = kNow) { HookCaptureStoreAccess::prune(store, now); }
};

TEST(EventRetention, KeepsTheFiftyNewestWithTheirAskRecords) {
  Folder folder;
  std::vector<std::string> stems(51);
  // Made in a shuffled order, so the listing's order is not the age order.
  for (int n = 0; n < 51; ++n) {
    int i = (n * 7) % 51;
    stems[i] = folder.conversation("session " + std::to_string(i), kNow - 60.0 * i);
  }
  folder.prune();
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(folder.kept(stems[i])) << i;
  EXPECT_FALSE(folder.kept(stems[50]));
  EXPECT_EQ(names(folder.events).size(), 50u);
  EXPECT_EQ(names(folder.sessions).size(), 50u);

  // A second run changes nothing.
  folder.prune();
  EXPECT_EQ(names(folder.events).size(), 50u);
  EXPECT_EQ(names(folder.sessions).size(), 50u);
}

TEST(EventRetention, SevenDayCutOffToTheSecond) {
  Folder folder;
  const double cutOff = kNow - kWeek;
  const struct {
    const char* name;
    double modified;
    bool kept;
  } cases[] = {
      {"exactly seven days", cutOff, true},
      {"one second more", cutOff - 1, false},
      {"half a second more", cutOff - 0.5, false},
      {"a microsecond less", cutOff + 1e-6, true},
      {"one second less", cutOff + 1, true},
      {"in the future", kNow + 3600, true},
      {"a year old", kNow - 365 * 86400.0, false},
  };
  std::vector<std::string> stems;
  for (const auto& c : cases) stems.push_back(folder.conversation(c.name, c.modified));
  folder.prune();
  for (size_t i = 0; i < stems.size(); ++i) EXPECT_EQ(folder.kept(stems[i]), cases[i].kept) << cases[i].name;
}

TEST(EventRetention, EqualTimesAtTheLimitKeepTheListingOrder) {
  Folder folder;
  for (int i = 0; i < 49; ++i) folder.conversation("newer " + std::to_string(i), kNow - i);
  const std::string a = folder.conversation("tied a", kNow - 100);
  const std::string b = folder.conversation("tied b", kNow - 100);
  // The listing order decides between the two; find out what it is.
  std::string first, second;
  for (const auto& entry : files::listDirectory(folder.events, false)) {
    if (entry.name == a + ".jsonl" || entry.name == b + ".jsonl") (first.empty() ? first : second) = entry.name;
  }
  ASSERT_FALSE(second.empty());
  folder.prune();
  EXPECT_TRUE(present(folder.events + "/" + first));
  EXPECT_FALSE(present(folder.events + "/" + second));
  EXPECT_EQ(names(folder.events).size(), 50u);
}

// One receiver runs retention again and again while others (and the desktop
// application) change the folder between its runs.
TEST(EventRetention, RepeatedRunsSeeChangesMadeBetweenThem) {
  Folder folder;
  std::vector<std::string> stems;
  for (int i = 0; i < 48; ++i) stems.push_back(folder.conversation("c" + std::to_string(i), kNow - 100 - i));
  folder.prune();
  ASSERT_EQ(names(folder.events).size(), 48u);

  // A time set back past the cut-off.
  setModified(folder.events + "/" + stems[3] + ".jsonl", kNow - kWeek - 1);
  folder.prune();
  EXPECT_FALSE(folder.kept(stems[3]));

  // An event file removed elsewhere leaves an ask record without a conversation.
  ASSERT_EQ(::unlink((folder.events + "/" + stems[5] + ".jsonl").c_str()), 0);
  folder.prune();
  EXPECT_FALSE(present(folder.sessions + "/" + stems[5] + ".json"));
  EXPECT_EQ(names(folder.events).size(), 46u);

  // New conversations, twenty of them tied at the limit: the listing's order
  // decides which two stay, as in a first run.
  for (int i = 1; i <= 2; ++i) folder.conversation("new " + std::to_string(i), kNow - i);
  std::set<std::string> tied;
  for (int i = 0; i < 20; ++i) tied.insert(folder.conversation("tied " + std::to_string(i), kNow - 1000) + ".jsonl");
  std::vector<std::string> tiedInListingOrder;
  for (const auto& entry : files::listDirectory(folder.events, false)) {
    if (tied.count(entry.name)) tiedInListingOrder.push_back(entry.name);
  }
  ASSERT_EQ(tiedInListingOrder.size(), 20u);
  folder.prune();
  for (size_t i = 0; i < tiedInListingOrder.size(); ++i) {
    EXPECT_EQ(present(folder.events + "/" + tiedInListingOrder[i]), i < 2) << i;
  }
  EXPECT_EQ(names(folder.events).size(), 50u);
  EXPECT_EQ(names(folder.sessions).size(), 50u);
  const std::string first = tiedInListingOrder[0];

  // A time moved forward (an append) saves a file from the cut-off, and the
  // cut-off moves with the clock alone, the folder unchanged.
  setModified(folder.events + "/" + stems[0] + ".jsonl", kNow + 5000);
  folder.prune(kNow + kWeek - 999);
  EXPECT_FALSE(present(folder.events + "/" + first));
  EXPECT_TRUE(folder.kept(stems[0]));
  EXPECT_TRUE(folder.kept(stems[1]));
  folder.prune(kNow + kWeek + 4999);
  EXPECT_EQ(names(folder.events), std::set<std::string>{stems[0] + ".jsonl"});
  EXPECT_EQ(names(folder.sessions), std::set<std::string>{stems[0] + ".json"});
}

TEST(EventRetention, OnlyEventFilesAndAskRecordsCount) {
  Folder folder;
  std::vector<std::string> stems;
  for (int i = 0; i < 50; ++i) stems.push_back(folder.conversation("recent " + std::to_string(i), kNow - 10 - i));
  // Newer than all of them, but not event files: they take no place and stay,
  // however old they are.
  const std::vector<std::string> others = {"a.json", "b.JSONL", "c.jsonl.tmp", "noextension", "d.jsonl~"};
  for (const auto& name : others) {
    writeFile(folder.events + "/" + name, "x");
    setModified(folder.events + "/" + name, name[0] == 'a' ? kNow : kNow - 30 * 86400.0);
  }
  // Old entries that are event files by name: a hidden one and a folder.
  writeFile(folder.events + "/.hidden.jsonl", "x");
  setModified(folder.events + "/.hidden.jsonl", kNow - kWeek - 1);
  ASSERT_EQ(::mkdir((folder.events + "/folder.jsonl").c_str(), 0700), 0);
  writeFile(folder.events + "/folder.jsonl/inside", "x");
  setModified(folder.events + "/folder.jsonl", kNow - kWeek - 1);

  // An ask record without any event file, and files in "sessions" that are
  // not ask records (one with the orphan's stem).
  const std::string orphan = CaptureDigest::string("never recorded");
  writeFile(folder.sessions + "/" + orphan + ".json", "{}");
  writeFile(folder.sessions + "/" + orphan + ".tmp", "x");
  writeFile(folder.sessions + "/notes", "x");
  writeFile(folder.sessions + "/old.JSON", "x");

  folder.prune();
  for (const auto& stem : stems) EXPECT_TRUE(folder.kept(stem));
  for (const auto& name : others) EXPECT_TRUE(present(folder.events + "/" + name)) << name;
  EXPECT_FALSE(present(folder.events + "/.hidden.jsonl"));
  EXPECT_FALSE(present(folder.events + "/folder.jsonl"));
  EXPECT_FALSE(present(folder.sessions + "/" + orphan + ".json"));
  EXPECT_TRUE(present(folder.sessions + "/" + orphan + ".tmp"));
  EXPECT_TRUE(present(folder.sessions + "/notes"));
  EXPECT_TRUE(present(folder.sessions + "/old.JSON"));
}

TEST(EventRetention, MissingFolderFailsTheRun) {
  {
    // Without "sessions", the event files are trimmed and then the run fails.
    Folder folder;
    const std::string old = folder.conversation("old", kNow - kWeek - 1, false);
    const std::string recent = folder.conversation("recent", kNow, false);
    ASSERT_EQ(::rmdir(folder.sessions.c_str()), 0);
    EXPECT_THROW(folder.prune(), PosixError);
    EXPECT_FALSE(present(folder.events + "/" + old + ".jsonl"));
    EXPECT_TRUE(present(folder.events + "/" + recent + ".jsonl"));
  }
  {
    // Without "events", nothing is touched.
    Folder folder;
    const std::string orphan = CaptureDigest::string("orphan");
    writeFile(folder.sessions + "/" + orphan + ".json", "{}");
    ASSERT_EQ(::rmdir(folder.events.c_str()), 0);
    EXPECT_THROW(folder.prune(), PosixError);
    EXPECT_TRUE(present(folder.sessions + "/" + orphan + ".json"));
  }
}

// Recording runs retention after a prompt event and after a review only:
// before each recording an event file eight days old is put in place, and
// only these two remove it.
TEST(EventRetention, RunsAfterPromptEventsAndReviewsOnly) {
  Folder folder;
  folder.enable();
  const double now = std::floor(clock::now());
  const auto event = [](const char* name) {
    return json::Value::object({{"hook_event_name", json::Value::string(name)}});
  };
  const struct {
    CaptureTool tool;
    json::Value arguments;
    bool prunes;
  } steps[] = {
      {CaptureTool::event, event("PostToolUse"), false},
      {CaptureTool::event, event("Stop"), false},
      {CaptureTool::event, event("userpromptsubmit"), false},  // names match exactly
      {CaptureTool::firstMessage, event("UserPromptSubmit"), false},
      {CaptureTool::event, event("UserPromptSubmit"), true},
      {CaptureTool::review, json::Value::object({}), true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(toolName(step.tool)) + " " + json::toString(step.arguments));
    const std::string old = folder.conversation("old", kNow);
    setModified(folder.events + "/" + old + ".jsonl", now - 8 * 86400.0);
    ASSERT_TRUE(folder.store.record(step.tool, "s", step.arguments, now).saved);
    EXPECT_EQ(folder.kept(old), !step.prunes);
  }
  EXPECT_TRUE(present(folder.eventFile("s")));
}

}  // namespace
}  // namespace tavix
