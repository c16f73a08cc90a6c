#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>

#include "file_checks.h"
#include "platform/errors.h"
#include "platform/fault_injection.h"
#include "temp_dir.h"

namespace tavix::files {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : listDirectory(folder, false)) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

int errnoOf(auto&& call) {
  try {
    call();
  } catch (const PosixError& error) {
    return error.code();
  }
  return 0;
}

TEST(Files, AttributesDoNotFollowLinksButExistenceDoes) {
  TempDir dir;
  writeFile(dir / "file", "12345");
  ::mkdir((dir / "folder").c_str(), 0750);
  ::symlink("file", (dir / "link").c_str());
  ::symlink("missing", (dir / "dangling").c_str());
  ::mkfifo((dir / "fifo").c_str(), 0600);

  EXPECT_EQ(linkAttributes(dir / "file")->type, FileType::Regular);
  EXPECT_EQ(linkAttributes(dir / "file")->size, 5);
  EXPECT_EQ(linkAttributes(dir / "folder")->type, FileType::Directory);
  EXPECT_EQ(linkAttributes(dir / "folder")->permissions, 0750u);
  EXPECT_EQ(linkAttributes(dir / "link")->type, FileType::Symlink);
  EXPECT_EQ(linkAttributes(dir / "fifo")->type, FileType::Other);
  EXPECT_FALSE(linkAttributes(dir / "none"));
  EXPECT_FALSE(linkAttributes(dir / "file/below"));  // a file on the way is nothing there too
  EXPECT_EQ(errnoOf([&] { requireLinkAttributes(dir / "none"); }), ENOENT);

  const Directory folder = Directory::open(dir.path());
  EXPECT_TRUE(folder.exists("link"));
  EXPECT_FALSE(folder.exists("dangling"));
  EXPECT_TRUE(linkAttributes(dir / "dangling"));
  EXPECT_EQ(folder.attributes("link")->type, FileType::Symlink);
  EXPECT_EQ(folder.attributes("folder")->permissions, 0750u);
  EXPECT_FALSE(folder.attributes("none"));
}

TEST(Files, CreateDirectoriesMakesParentsOwnerOnlyAndAcceptsExistingFolders) {
  TempDir dir;
  createDirectories(dir / "a/b/c", 0700);
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b/c"), 0700u);
  ::chmod((dir / "a").c_str(), 0755);
  createDirectories(dir / "a/b/c/", 0700);  // nothing to do, nothing changed
  EXPECT_EQ(modeOf(dir / "a"), 0755u);

  writeFile(dir / "file", "");
  EXPECT_EQ(errnoOf([&] { createDirectories(dir / "file/sub", 0700); }), ENOTDIR);
  EXPECT_EQ(errnoOf([&] { createDirectories(dir / "file", 0700); }), ENOTDIR);
}

TEST(Files, SetPermissionsNeverFollowsALink) {
  TempDir dir;
  writeFile(dir / "target", "x");
  ::chmod((dir / "target").c_str(), 0644);
  ::symlink("target", (dir / "link").c_str());
  EXPECT_EQ(errnoOf([&] { setPermissionsNoFollow(dir / "link", 0600); }), ELOOP);
  EXPECT_EQ(modeOf(dir / "target"), 0644u);
  setPermissionsNoFollow(dir / "target", 0600);
  EXPECT_EQ(modeOf(dir / "target"), 0600u);
}

TEST(Files, RemoveAllRemovesATreeButNotWhatLinksPointTo) {
  TempDir dir;
  createDirectories(dir / "keep", 0700);
  writeFile(dir / "keep/precious", "p");
  createDirectories(dir / "tree/sub/deeper", 0700);
  writeFile(dir / "tree/sub/deeper/file", "f");
  writeFile(dir / "tree/.hidden", "h");
  ::symlink((dir / "keep").c_str(), (dir / "tree/sub/folder-link").c_str());
  ::symlink((dir / "keep/precious").c_str(), (dir / "tree/file-link").c_str());

  removeAll(dir / "tree");
  EXPECT_FALSE(linkAttributes(dir / "tree"));
  EXPECT_EQ(readFile(dir / "keep/precious"), "p");

  writeFile(dir / "single", "s");
  removeAll(dir / "single");
  EXPECT_FALSE(linkAttributes(dir / "single"));
  EXPECT_EQ(errnoOf([&] { removeAll(dir / "single"); }), ENOENT);
}

TEST(Files, ListDirectoryGivesHiddenEntriesAndTheirOwnTimes) {
  TempDir dir;
  writeFile(dir / "a.jsonl", "");
  writeFile(dir / ".hidden", "");
  ::symlink("missing", (dir / "dangling").c_str());
  struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 500'000'000}};
  ::utimensat(AT_FDCWD, (dir / "a.jsonl").c_str(), times, 0);

  auto entries = listDirectory(dir.path(), true);
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& entry : entries) {
    ASSERT_TRUE(entry.modified) << entry.name;  // even the dangling link has its own time
    if (entry.name == "a.jsonl") {
      EXPECT_DOUBLE_EQ(*entry.modified, 1'000'000'000.5 - 978'307'200.0);
    }
  }
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{".hidden", "a.jsonl", "dangling"}));
  EXPECT_FALSE(listDirectory(dir.path(), false).front().modified);
  EXPECT_EQ(errnoOf([&] { listDirectory(dir / "none", false); }), ENOENT);
  ::symlink(dir.path().c_str(), (dir / "folder-link").c_str());
  // O_DIRECTORY together with O_NOFOLLOW refuses a link as "not a folder".
  EXPECT_EQ(errnoOf([&] { listDirectory(dir / "folder-link", false); }), ENOTDIR);
}

TEST(Files, EveryDescriptorIsCloseOnExec) {
  TempDir dir;
  writeFile(dir / "existing", "x");
  ::mkdir((dir / "sub").c_str(), 0700);
  const Directory folder = Directory::open(dir.path());
  Descriptor descriptors[] = {folder.openForAppend("existing"), folder.createExclusive("new", 0600),
                              folder.openForReading("existing"), folder.openLockFile("lock"),
                              openForReading(dir / "existing")};
  for (const Descriptor& fd : descriptors) {
    ASSERT_TRUE(fd.valid());
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
  }
  for (int fd : {folder.fd(), folder.openDirectory("sub").fd()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(modeOf(dir / "lock"), 0600u);
}

TEST(Files, OpeningNeverFollowsALink) {
  TempDir dir;
  writeFile(dir / "target", "t");
  ::mkdir((dir / "sub").c_str(), 0700);
  ::symlink("target", (dir / "link").c_str());
  ::symlink("missing", (dir / "dangling").c_str());
  ::symlink("sub", (dir / "sub-link").c_str());
  const Directory folder = Directory::open(dir.path());
  EXPECT_EQ(errnoOf([&] { folder.openForAppend("link"); }), ELOOP);
  EXPECT_EQ(errnoOf([&] { folder.openForReading("link"); }), ELOOP);
  EXPECT_EQ(errnoOf([&] { openForReading(dir / "link"); }), ELOOP);
  EXPECT_EQ(errnoOf([&] { folder.openLockFile("link"); }), ELOOP);
  EXPECT_EQ(errnoOf([&] { folder.setPermissions("link", 0600); }), ELOOP);
  // A link where a folder is expected is refused, the folder itself too.
  EXPECT_NE(errnoOf([&] { folder.openDirectory("sub-link"); }), 0);
  EXPECT_NE(errnoOf([&] { Directory::open(dir / "sub-link"); }), 0);
  // An exclusive create finds anything already there, a dangling link too,
  // and never creates the file a link points to.
  EXPECT_EQ(errnoOf([&] { folder.createExclusive("dangling", 0600); }), EEXIST);
  EXPECT_EQ(errnoOf([&] { folder.createExclusive("target", 0600); }), EEXIST);
  EXPECT_FALSE(linkAttributes(dir / "missing"));
  EXPECT_EQ(readFile(dir / "target"), "t");
}

// A folder held by descriptor is the folder worked on, whatever is done to
// its name meanwhile: renamed, with a link put where it was, everything still
// goes into it, and nothing reaches what the link points to.
TEST(Files, AFolderHeldByDescriptorStaysTheOneWorkedOn) {
  TempDir dir;
  ::mkdir((dir / "held").c_str(), 0700);
  ::mkdir((dir / "held/sub").c_str(), 0700);
  ::mkdir((dir / "elsewhere").c_str(), 0700);
  const Directory folder = Directory::open(dir / "held");
  const Directory sub = folder.openDirectory("sub");
  ASSERT_EQ(::rename((dir / "held").c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", (dir / "held").c_str()), 0);

  folder.atomicWritePrivate("record.json", "new");
  { Descriptor fd = sub.createExclusive("event.jsonl", 0600); }
  EXPECT_TRUE(folder.makeDirectory("made", 0700));
  EXPECT_FALSE(folder.makeDirectory("made", 0700));
  EXPECT_EQ(readFile(dir / "moved/record.json"), "new");
  EXPECT_EQ(modeOf(dir / "moved/record.json"), 0600u);
  EXPECT_TRUE(linkAttributes(dir / "moved/sub/event.jsonl"));
  EXPECT_EQ(modeOf(dir / "moved/made"), 0700u);
  EXPECT_EQ(namesIn(dir / "elsewhere"), std::vector<std::string>{});
  // Listed twice, each listing from the start.
  EXPECT_EQ(folder.list(false).size(), 3u);
  EXPECT_EQ(folder.list(false).size(), 3u);

  // Removing a tree walks it by descriptor and never follows a link in it.
  writeFile(dir / "elsewhere/precious", "p");
  ::symlink((dir / "elsewhere").c_str(), (dir / "moved/sub/link").c_str());
  folder.removeAll("sub");
  EXPECT_FALSE(linkAttributes(dir / "moved/sub"));
  EXPECT_EQ(readFile(dir / "elsewhere/precious"), "p");
  folder.removeFile("record.json");
  EXPECT_FALSE(linkAttributes(dir / "moved/record.json"));
}

// A folder that was not there: every call fails as on a missing folder.
TEST(Files, AnAbsentFolderFailsEveryCallWithNothingThere) {
  TempDir dir;
  const Directory absent = Directory::openIfPresent(dir / "none");
  EXPECT_FALSE(absent.present());
  EXPECT_FALSE(absent.attributes("x"));
  EXPECT_FALSE(absent.exists("x"));
  EXPECT_EQ(errnoOf([&] { absent.openForReading("x"); }), ENOENT);
  EXPECT_EQ(errnoOf([&] { absent.list(false); }), ENOENT);
  EXPECT_FALSE(absent.openDirectoryIfPresent("x").present());
  EXPECT_THROW(absent.atomicWritePrivate("x", "y"), FileWriteError);
  EXPECT_EQ(errnoOf([&] { Directory::open(dir / "none"); }), ENOENT);
}

// A lock file found without its owner's read and write bits gets 0600 again
// when its owner opens it. The owner is an ordinary user here, for whom the
// bits count.
TEST(Files, ALockFileWithoutItsOwnersBitsIsRestored) {
  TempDir dir;
  writeFile(dir / "lock", "");
  ::chmod((dir / "lock").c_str(), 0400);
  const uid_t user = 65534;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), user, user), 0);
    ASSERT_EQ(::chown((dir / "lock").c_str(), user, user), 0);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(user) != 0 || ::setuid(user) != 0)) std::_Exit(2);
        Descriptor fd = Directory::open(dir.path()).openLockFile("lock");
        std::_Exit(fd.valid() && modeOf(dir / "lock") == 0600u ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Whether `create` makes a file of mode 0600 under the creation mask `mask`,
// holding "fresh", and nothing else in the folder it makes it in.
// The program reads its mask once, at its first file creation, so each mask
// is tried in a new process of its own (the "threadsafe" style starts the
// test program afresh, where a fork would copy the mask already read).
void expectOwnerOnlyUnderMask(mode_t mask, const std::function<std::string()>& create) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::umask(mask);
        const std::string path = create();
        const size_t slash = path.rfind('/');
        const bool alone = namesIn(path.substr(0, slash)) == std::vector<std::string>{path.substr(slash + 1)};
        std::_Exit(modeOf(path) == 0600u && readFile(path) == "fresh" && alone ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << "mask " << std::oct << mask;
}

TEST(Files, CreateExclusiveSetsTheModeWhateverTheUmask) {
  TempDir dir;
  for (mode_t mask : {mode_t{0277}, mode_t{0}}) {
    expectOwnerOnlyUnderMask(mask, [&] {
      const std::string name = "event" + std::to_string(mask);
      Descriptor fd = Directory::open(dir.path()).createExclusive(name, 0600);
      writeAll(fd.get(), "fresh", name);
      return dir / name;
    });
  }
}

TEST(Files, TheLockFileIsOwnerReadAndWriteWhateverTheUmask) {
  TempDir dir;
  for (mode_t mask : {mode_t{0277}, mode_t{0}}) {
    expectOwnerOnlyUnderMask(mask, [&] {
      const std::string name = "lock" + std::to_string(mask);
      Descriptor fd = Directory::open(dir.path()).openLockFile(name);
      writeAll(fd.get(), "fresh", name);
      return dir / name;
    });
  }
}

// Folders made under the mask 0277 (parents included) are still 0700, so
// their owner can make things in them.
TEST(Files, FoldersAreMadeOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::umask(0277);
        createDirectories(dir / "a/b", 0700);
        Directory::open(dir / "a/b").makeDirectory("c", 0700);
        std::_Exit(modeOf(dir / "a") == 0700u && modeOf(dir / "a/b") == 0700u && modeOf(dir / "a/b/c") == 0700u
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Files, AppendWritesAtTheEndAndByteAtReadsThroughTheSameDescriptor) {
  TempDir dir;
  writeFile(dir / "log", "one\ntw");
  Descriptor fd = Directory::open(dir.path()).openForAppend("log");
  EXPECT_EQ(descriptorSize(fd.get(), "log"), 6);
  EXPECT_EQ(byteAt(fd.get(), 5, "log"), 'w');
  EXPECT_EQ(byteAt(fd.get(), 6, "log"), std::nullopt);
  writeAll(fd.get(), "\nthree\n", "log");
  EXPECT_EQ(readFile(dir / "log"), "one\ntw\nthree\n");
}

// Fails every call of one kind with one errno while it lives.
class FailingCalls : public FaultPlan {
 public:
  FailingCalls(Call call, int error) : call_(call), error_(error) { setFaultPlan(this); }
  ~FailingCalls() override { setFaultPlan(nullptr); }
  int before(Call call) override { return call == call_ ? error_ : kRunCall; }

 private:
  Call call_;
  int error_;
};

TEST(Files, ReadsAtAnOffsetAndFromAPipeThroughTheFaultSeam) {
  TempDir dir;
  writeFile(dir / "file", "0123456789");
  Descriptor file = openForReading(dir / "file");
  char buffer[4];
  ASSERT_EQ(readAt(file.get(), buffer, 4, 3, "file"), 4u);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  EXPECT_EQ(readAt(file.get(), buffer, 4, 8, "file"), 2u);
  EXPECT_EQ(readAt(file.get(), buffer, 4, 10, "file"), 0u);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Descriptor reader(ends[0]), writer(ends[1]);
  ::fcntl(reader.get(), F_SETFL, O_NONBLOCK);
  EXPECT_FALSE(readableNow(reader.get()));
  EXPECT_EQ(readSome(reader.get(), buffer, 4), -1);
  EXPECT_EQ(errno, EAGAIN);
  writeAll(writer.get(), "ab", "pipe");
  {
    FailingCalls failing(Call::Poll, EIO);
    EXPECT_FALSE(readableNow(reader.get()));
  }
  EXPECT_TRUE(readableNow(reader.get()));
  {
    FailingCalls failing(Call::Read, EIO);
    EXPECT_EQ(readSome(reader.get(), buffer, 4), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(errnoOf([&] { readAt(file.get(), buffer, 4, 0, "file"); }), EIO);
  }
  ASSERT_EQ(readSome(reader.get(), buffer, 4), 2);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  writer.reset();
  EXPECT_TRUE(readableNow(reader.get()));  // ended
  EXPECT_EQ(readSome(reader.get(), buffer, 4), 0);
}

TEST(Files, ReadToEndStopsAtItsLimit) {
  TempDir dir;
  std::string bytes(10'000, 'x');
  writeFile(dir / "big", bytes);
  Descriptor fd = openForReading(dir / "big");
  EXPECT_EQ(readToEnd(fd.get(), 10'001, 16, "big"), bytes);  // a small hint still reads it all
  Descriptor again = openForReading(dir / "big");
  EXPECT_EQ(readToEnd(again.get(), 9'999, 10'000, "big").size(), 9'999u);
}

TEST(Files, AtomicWriteReplacesWholeOwnerOnlyAndLeavesNoTemporaryFile) {
  TempDir dir;
  writeFile(dir / "record.json", "old");
  ::chmod((dir / "record.json").c_str(), 0644);
  mode_t old = ::umask(0);
  atomicWritePrivate(dir / "record.json", "new contents");
  ::umask(old);
  EXPECT_EQ(readFile(dir / "record.json"), "new contents");
  EXPECT_EQ(modeOf(dir / "record.json"), 0600u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"record.json"});

  // A link at the target is replaced itself; what it pointed to stays.
  writeFile(dir / "elsewhere", "keep");
  ::symlink("elsewhere", (dir / "linked.json").c_str());
  atomicWritePrivate(dir / "linked.json", "mine");
  EXPECT_EQ(readFile(dir / "elsewhere"), "keep");
  EXPECT_EQ(linkAttributes(dir / "linked.json")->type, FileType::Regular);
}

TEST(Files, StreamedAtomicWriteReplacesOnlyOnceCompleteAndLeavesNothingOnFailure) {
  TempDir dir;
  writeFile(dir / "page.html", "old page");
  mode_t old = ::umask(0);
  atomicWritePrivateStreamed(dir / "page.html", [&](const std::function<void(std::string_view)>& write) {
    write("new ");
    // Until the last piece is written, readers see the old file whole.
    EXPECT_EQ(readFile(dir / "page.html"), "old page");
    write("page");
  });
  ::umask(old);
  EXPECT_EQ(readFile(dir / "page.html"), "new page");
  EXPECT_EQ(modeOf(dir / "page.html"), 0600u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"page.html"});

  // What the producer throws goes on, and the old file and the folder stay as they were.
  struct Stopped {};
  EXPECT_THROW(atomicWritePrivateStreamed(dir / "page.html",
                                          [&](const std::function<void(std::string_view)>& write) {
                                            write("half");
                                            throw Stopped{};
                                          }),
               Stopped);
  EXPECT_EQ(readFile(dir / "page.html"), "new page");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"page.html"});

  // A rename that fails and a folder that is missing are errors that name the path.
  createDirectories(dir / "folder.html/inside", 0700);
  EXPECT_THROW(atomicWritePrivateStreamed(dir / "folder.html", [](const auto& write) { write("x"); }), PosixError);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"folder.html", "page.html"}));
  try {
    atomicWritePrivateStreamed(dir / "missing/page.html", [](const auto& write) { write("x"); });
    FAIL() << "no error";
  } catch (const PosixError& error) {
    EXPECT_EQ(error.code(), ENOENT);
    EXPECT_NE(std::string(error.what()).find(dir / "missing/page.html"), std::string::npos) << error.what();
  }
}

TEST(Files, AtomicWriteFailuresAreFileWriteErrorsAndRemoveTheTemporaryFile) {
  TempDir dir;
  // The rename fails: a non-empty folder cannot be replaced by a file.
  createDirectories(dir / "target.json/inside", 0700);
  try {
    atomicWritePrivate(dir / "target.json", "x");
    FAIL() << "no error";
  } catch (const FileWriteError& error) {
    EXPECT_EQ(error.code(), 512);
  }
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"target.json"});

  // The temporary file cannot be created: its folder does not exist.
  EXPECT_THROW(atomicWritePrivate(dir / "missing/target.json", "x"), FileWriteError);
}

TEST(Files, AtomicWriteMakesANewFileOwnerOnlyWhateverTheMaskAndFailuresLeaveNothing) {
  TempDir dir;
  for (mode_t mask : {mode_t{0377}, mode_t{0}}) {
    const std::string name = "new" + std::to_string(mask) + ".json";
    expectOwnerOnlyUnderMask(mask, [&] {
      atomicWritePrivate(dir / name, "fresh");
      return dir / name;
    });
  }

  // Failures leave nothing behind.
  TempDir other;
  createDirectories(other / "target.json/inside", 0700);
  EXPECT_THROW(atomicWritePrivate(other / "target.json", "x"), FileWriteError);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No byte can be written to any file.
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    ::signal(SIGXFSZ, SIG_IGN);
    try {
      atomicWritePrivate(other / "unwritable.json", "bytes");
    } catch (const FileWriteError&) {
      _exit(7);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  EXPECT_EQ(namesIn(other.path()), std::vector<std::string>{"target.json"});
}

// A failure names the path of the item it concerns, whether the caller gave
// the path whole or as a folder and a name in it (joined only for the error).
TEST(Files, FailuresNameThePathOfTheItem) {
  TempDir dir;
  ::mkdir((dir / "sub").c_str(), 0700);
  writeFile(dir / "sub/file", "abc");
  const Directory folder = Directory::open(dir / "sub");
  const Descriptor readOnly = folder.openForReading("file");
  const Descriptor aFolder(::open((dir / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string whole = dir / "sub/file";
  struct Case {
    const char* name;
    std::function<void(const ErrorPath&)> call;
    std::string what;  // the message before ": " and the errno text
  };
  const Case cases[] = {
      {"write", [&](const ErrorPath& p) { writeAll(readOnly.get(), "x", p); }, "write " + whole},
      {"truncate", [&](const ErrorPath& p) { truncateTo(readOnly.get(), 0, p); }, "truncate " + whole},
      {"read into a buffer",
       [&](const ErrorPath& p) {
         std::string out = "kept capacity";
         readToEnd(aFolder.get(), 100, 10, p, out);
       },
       "read " + whole},
      {"read", [&](const ErrorPath& p) { readToEnd(aFolder.get(), 100, 10, p); }, "read " + whole},
      {"byte", [&](const ErrorPath& p) { byteAt(aFolder.get(), 0, p); }, "read " + whole},
      {"read at",
       [&](const ErrorPath& p) {
         char byte;
         readAt(aFolder.get(), &byte, 1, 0, p);
       },
       "read " + whole},
      {"attributes", [&](const ErrorPath& p) { descriptorAttributes(-1, p); }, "attributes of " + whole},
      {"size", [&](const ErrorPath& p) { descriptorSize(-1, p); }, "attributes of " + whole},
  };
  for (const Case& c : cases) {
    for (const ErrorPath& path : {folder.errorPathOf("file"), ErrorPath(whole)}) {
      try {
        c.call(path);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const PosixError& error) {
        const std::string what = error.what();
        EXPECT_EQ(what.substr(0, what.find(": ")), c.what) << c.name;
      }
    }
  }
  EXPECT_EQ(folder.pathOf("file"), whole);

  // Errors of calls through the folder name the item too: an open, and a
  // replacement whose temporary file cannot be made (the folder is gone
  // while it is held open) or whose rename fails.
  try {
    folder.openForReading("missing");
    ADD_FAILURE() << "no error";
  } catch (const PosixError& error) {
    EXPECT_EQ(std::string(error.what()), "open " + (dir / "sub/missing") + ": " + std::strerror(ENOENT));
  }
  createDirectories(dir / "sub/record.json/inside", 0700);
  try {
    folder.atomicWritePrivate("record.json", "x");
    ADD_FAILURE() << "no error";
  } catch (const FileWriteError& error) {
    EXPECT_EQ(std::string(error.what()), "couldn't write " + (dir / "sub/record.json"));
  }
  EXPECT_EQ(namesIn(dir / "sub"), (std::vector<std::string>{"file", "record.json"}));
  removeAll(dir / "sub/record.json");
  ::unlink((dir / "sub/file").c_str());
  ASSERT_EQ(::rmdir((dir / "sub").c_str()), 0);
  try {
    folder.atomicWritePrivate("record.json", "x");
    ADD_FAILURE() << "no error";
  } catch (const FileWriteError& error) {
    EXPECT_EQ(std::string(error.what()), "couldn't write " + (dir / "sub/record.json"));
  }
}

// A temporary name is made in place for a name as long as a folder allows,
// and a longer one fails as a file name too long for any folder.
TEST(Files, AtomicWriteTakesNamesOfEveryLength) {
  TempDir dir;
  const Directory folder = Directory::open(dir.path());
  // The longest target whose temporary name (38 bytes more) a folder takes.
  const std::string longest(NAME_MAX - 38, 'n');
  folder.atomicWritePrivate(longest, "long");
  EXPECT_EQ(readFile(dir / longest), "long");
  EXPECT_THROW(folder.atomicWritePrivate(longest + "n", "x"), FileWriteError);
  EXPECT_THROW(folder.atomicWritePrivate(std::string(NAME_MAX + 10, 'x'), "x"), FileWriteError);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{longest});
}

TEST(Files, PathPieces) {
  struct Case {
    std::string path, name, parent;
  };
  const Case cases[] = {
      {"/a/b/c.json", "c.json", "/a/b"}, {"/a/b/", "b", "/a"},   {"/top", "top", "/"},
      {"relative", "relative", "."},     {"a//b", "b", "a"},     {"/", "/", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileName(c.path), c.name) << c.path;
    EXPECT_EQ(parentPath(c.path), c.parent) << c.path;
  }
}

}  // namespace
}  // namespace tavix::files
