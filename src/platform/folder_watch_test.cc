// The folder index against fresh listings, with the changes made by another
// process, as other receivers and the desktop application make them.

#include "platform/folder_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "temp_dir.h"

namespace tavix::files {
namespace {

using testing::TempDir;
using testing::writeFile;

// Runs `change` in a child process and waits for it.
void inAnotherProcess(const std::function<void()>& change) {
  // fork puts the change in a separate process, so FolderWatch can learn of it only through the
  // system's change notifications; the child ends with _exit, which skips the atexit handlers that
  // exit would run.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    change();
    _exit(0);
  }
  int status = 0;
  // The change must be finished before the caller lists the folder again, and the child must have
  // ended with status 0.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Entries are keyed by name, so two listings compare equal whatever order their entries come in;
// the index gives no particular order.
std::map<std::string, std::optional<double>> asMap(const std::vector<DirectoryEntry>& entries) {
  std::map<std::string, std::optional<double>> map;
  for (const auto& entry : entries) map[entry.name] = entry.modified;
  return map;
}

// Sets both the access and the modification time to `seconds`; with AT_SYMLINK_NOFOLLOW a symbolic
// link's own times are set, not its target's.
void setTime(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST(FolderWatch, IndexFollowsEveryKindOfChangeMadeElsewhere) {
  TempDir dir;
  const std::string folder = dir / "events";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  for (const char* name : {"a.jsonl", "b.jsonl", "c.json"}) writeFile(folder + "/" + name, "x\n");

  FolderWatch watch;
  bool afresh = false;
  // A folder not yet watched is always listed afresh the first time.
  EXPECT_EQ(asMap(watch.list(folder, true, &afresh)), asMap(listDirectory(folder, true)));
  EXPECT_TRUE(afresh);
  // A second listing with no change in between comes from the index only if notifications work for
  // this folder; otherwise the rest of the test is skipped.
  const bool indexing = [&] {
    watch.list(folder, true, &afresh);
    return !afresh;
  }();
  if (!indexing) GTEST_SKIP() << "change notifications are not available for " << folder;

  // The changes run in this order and build on one another: "rename inside" renames the d.jsonl
  // that "create" made, and "move out" moves the resulting e.jsonl.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"append", [&] { writeFile(folder + "/a.jsonl", "more\n"); }},
      {"time set back", [&] { setTime(folder + "/b.jsonl", 1'000'000'000); }},
      {"time set forward", [&] { setTime(folder + "/a.jsonl", 2'000'000'000); }},
      {"create", [&] { writeFile(folder + "/d.jsonl", "new\n"); }},
      {"rename inside", [&] { ::rename((folder + "/d.jsonl").c_str(), (folder + "/e.jsonl").c_str()); }},
      {"move out", [&] { ::rename((folder + "/e.jsonl").c_str(), (dir.path() + "/out.jsonl").c_str()); }},
      {"move in", [&] {
         writeFile(dir / "in.jsonl", "in\n");
         setTime(dir / "in.jsonl", 1'100'000'000);
         ::rename((dir / "in.jsonl").c_str(), (folder + "/in.jsonl").c_str());
       }},
      {"replace by rename", [&] {
         writeFile(folder + "/.tmp", "replacement\n");
         setTime(folder + "/.tmp", 1'200'000'000);
         ::rename((folder + "/.tmp").c_str(), (folder + "/a.jsonl").c_str());
       }},
      {"delete", [&] { ::unlink((folder + "/c.json").c_str()); }},
      {"subfolder", [&] { ::mkdir((folder + "/sub").c_str(), 0700); }},
      {"symbolic link", [&] { ::symlink("a.jsonl", (folder + "/link.jsonl").c_str()); }},
      // More notifications than one read of the queue takes.
      {"many at once", [&] {
         // 600 files with names of about 70 bytes are created, then the even-numbered 300 are
         // deleted, so 300 of them remain.
         const std::string stem(64, 'n');
         for (int i = 0; i < 600; ++i) writeFile(folder + "/" + stem + std::to_string(i) + ".jsonl", "n\n");
         for (int i = 0; i < 600; i += 2) ::unlink((folder + "/" + stem + std::to_string(i) + ".jsonl").c_str());
       }},
  };
  for (const auto& [what, change] : changes) {
    inAnotherProcess(change);
    // Streaming `what` names the change that broke the match.
    EXPECT_EQ(asMap(watch.list(folder, true, &afresh)), asMap(listDirectory(folder, true))) << what;
    EXPECT_FALSE(afresh) << what;
  }

  // A folder put in the place of the watched one is listed afresh, then
  // indexed in its turn.
  inAnotherProcess([&] {
    ::rename(folder.c_str(), (dir / "old").c_str());
    ::mkdir(folder.c_str(), 0700);
    writeFile(folder + "/only.jsonl", "1\n");
  });
  // The old folder still exists as "old", so the new one has a different inode and the index
  // cannot vouch for it.
  EXPECT_EQ(asMap(watch.list(folder, true, &afresh)), asMap(listDirectory(folder, true)));
  EXPECT_TRUE(afresh);
  // After the fresh listing the new folder is watched, so a later change is answered from the
  // index.
  inAnotherProcess([&] { writeFile(folder + "/second.jsonl", "2\n"); });
  EXPECT_EQ(asMap(watch.list(folder, true, &afresh)), asMap(listDirectory(folder, true)));
  EXPECT_FALSE(afresh);

  // So is a folder whose parent was replaced: no notification reaches the
  // old folder's watch.
  inAnotherProcess([&] {
    ::rename(dir.path().c_str(), (dir.path() + ".moved").c_str());
    ::mkdir(dir.path().c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    writeFile(folder + "/fresh.jsonl", "1\n");
  });
  EXPECT_EQ(asMap(watch.list(folder, true, &afresh)), asMap(listDirectory(folder, true)));
  EXPECT_TRUE(afresh);
  std::string moved = dir.path() + ".moved";
  // The renamed tree now lies outside dir.path() and is removed here.
  ASSERT_EQ(std::system(("rm -rf '" + moved + "'").c_str()), 0);

  // A deleted folder fails as a listing does.
  ASSERT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0);
  // Once the folder is gone, list fails as listDirectory does.
  EXPECT_ANY_THROW(watch.list(folder, true, &afresh));
}

TEST(FolderWatch, NamesOnlyFolderIgnoresContentChanges) {
  TempDir dir;
  writeFile(dir / "r.json", "{}");
  FolderWatch watch;
  bool afresh = false;
  // The folder is indexed without modification times.
  watch.list(dir.path(), false, &afresh);
  inAnotherProcess([&] {
    writeFile(dir / "r.json", "{\"x\":1}");
    writeFile(dir / "s.json", "{}");
  });
  auto entries = asMap(watch.list(dir.path(), false, &afresh));
  EXPECT_EQ(entries, asMap(listDirectory(dir.path(), false)));
  // Even after the rewrite of r.json and the new s.json, no entry carries a modification time.
  for (const auto& [name, modified] : entries) EXPECT_FALSE(modified.has_value()) << name;
}

}  // namespace
}  // namespace tavix::files
