#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/errors.h"
#include "temp_dir.h"

namespace tavix::process {
namespace {

TEST(Process, EnvironmentHoldsTheWholeEnvironment) {
  ASSERT_EQ(setenv("TAVIX_PROCESS_TEST", "a=b=c", 1), 0);
  ASSERT_EQ(setenv("TAVIX_PROCESS_EMPTY", "", 1), 0);
  Environment env = currentEnvironment();
  EXPECT_EQ(env.at("TAVIX_PROCESS_TEST"), "a=b=c");
  EXPECT_EQ(env.at("TAVIX_PROCESS_EMPTY"), "");
  EXPECT_EQ(env.count("PATH"), getenv("PATH") ? 1u : 0u);
  unsetenv("TAVIX_PROCESS_TEST");
  unsetenv("TAVIX_PROCESS_EMPTY");
  EXPECT_EQ(currentEnvironment().count("TAVIX_PROCESS_TEST"), 0u);
}

TEST(Process, HomeFolderPrefersAnAbsoluteHome) {
  struct passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  const std::string fromDatabase = entry->pw_dir;

  EXPECT_EQ(homeFolder({{"HOME", "/home/someone"}}), "/home/someone");
  EXPECT_EQ(homeFolder({{"HOME", "/home//someone/./"}}), "/home/someone");
  EXPECT_EQ(homeFolder({{"HOME", "/"}}), "/");
  EXPECT_EQ(homeFolder({{"HOME", "relative/home"}}), fromDatabase);
  EXPECT_EQ(homeFolder({{"HOME", ""}}), fromDatabase);
  EXPECT_EQ(homeFolder({}), fromDatabase);
}

TEST(Process, StandardisePathIsLexical) {
  struct Case {
    const char* path;
    const char* workingDirectory;
    const char* expected;
  };
  const Case cases[] = {
      {"/a/b", "/w", "/a/b"},
      {"rel", "/w/d", "/w/d/rel"},
      {"", "/w/d", "/w/d"},
      {".", "/w/d", "/w/d"},
      {"..", "/w/d", "/w"},
      {"../../../x", "/w/d", "/x"},
      {"/..", "/w", "/"},
      {"/../a/./b//c/", "/w", "/a/b/c"},
      {"a/../../b", "/w/d", "/w/b"},
      {"//", "/w", "/"},
      {"...", "/w", "/w/..."},
      {".hidden/..x", "/w/", "/w/.hidden/..x"},
      {"rel", "/", "/rel"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(standardisePath(c.path, c.workingDirectory), c.expected) << c.path << " in " << c.workingDirectory;
  }
}

TEST(Process, CurrentDirectoryFollowsChdirAndFailsWhenRemoved) {
  const std::string original = currentDirectory();
  {
    testing::TempDir dir;
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), resolved), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(currentDirectory(), resolved);
    ASSERT_EQ(mkdir("gone", 0700), 0);
    ASSERT_EQ(chdir("gone"), 0);
    ASSERT_EQ(rmdir((std::string(resolved) + "/gone").c_str()), 0);
    EXPECT_THROW(currentDirectory(), PosixError);
    ASSERT_EQ(chdir(original.c_str()), 0);
  }
  EXPECT_EQ(currentDirectory(), original);
}

// A megabyte written at once fits in the enlarged pipe without a reader.
TEST(Process, EnlargedPipeTakesAMegabyteWithoutAReader) {
#ifndef F_GETPIPE_SZ
  GTEST_SKIP() << "this system's pipes have a fixed capacity";
#else
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  enlargePipe(fds[0], 1 << 20);
  EXPECT_EQ(fcntl(fds[1], F_GETPIPE_SZ), 1 << 20);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string block(1 << 20, 'x');
  EXPECT_EQ(write(fds[1], block.data(), block.size()), static_cast<ssize_t>(block.size()));
  close(fds[0]);
  close(fds[1]);
#endif
}

}  // namespace
}  // namespace tavix::process
