/*
 * Tests the process layer against the real system: environment reading, home-folder fallbacks,
 * path standardisation cases, the working directory after chdir and after its removal, pipe
 * enlargement, and children started through pipes. A local FaultPlan that fails every Start call
 * with EMFILE shows that startWithPipes reports the pipe stage and that handOutputTo starts
 * nothing. Tests that chdir return to the original folder, since every test shares the one
 * process.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/errors.h"
#include "platform/fault_injection.h"
#include "temp_dir.h"

namespace tavix::process {
namespace {

TEST(Process, EnvironmentHoldsTheWholeEnvironment) {
  // The value holds '=' twice, checking that only the first '=' of an entry splits name from
  // value.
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
  // The fallback is read from the user database directly, so the current uid must have an entry
  // there.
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
  // e.g. "../../../x" in "/w/d" takes away d and w, then the third ".." is dropped at the root,
  // giving "/x"; "..." and "..x" are ordinary names.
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
    // Compared against realpath because getcwd answers the folder with symbolic links resolved.
    ASSERT_NE(realpath(dir.path().c_str(), resolved), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(currentDirectory(), resolved);
    ASSERT_EQ(mkdir("gone", 0700), 0);
    ASSERT_EQ(chdir("gone"), 0);
    // Removing the folder that is still the working directory makes getcwd fail, which
    // currentDirectory must turn into PosixError.
    ASSERT_EQ(rmdir((std::string(resolved) + "/gone").c_str()), 0);
    EXPECT_THROW(currentDirectory(), PosixError);
    // Back to the original folder before TempDir is destroyed, so later tests start where they
    // began.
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
  // Read through the write end: both ends share one pipe, so the size set on the read end shows
  // here.
  EXPECT_EQ(fcntl(fds[1], F_GETPIPE_SZ), 1 << 20);
  // Non-blocking turns a pipe that is too small into a short write or EAGAIN instead of a hung
  // test.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string block(1 << 20, 'x');
  EXPECT_EQ(write(fds[1], block.data(), block.size()), static_cast<ssize_t>(block.size()));
  close(fds[0]);
  close(fds[1]);
#endif
}

// Reads the descriptor to its end.
std::string drain(const files::Descriptor& fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = files::readSome(fd.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(Process, AChildTalksThroughItsThreePipesAndItsEndIsWaitedFor) {
  Child child = startWithPipes("/bin/sh", {"sh", "-c", "read line; echo \"got $line\"; echo oops >&2; exit 3"});
  ASSERT_GT(child.pid, 0);
  files::writeAll(child.input.get(), "ping\n", "input");
  child.input.reset();
  EXPECT_EQ(drain(child.output), "got ping\n");
  EXPECT_EQ(drain(child.errors), "oops\n");
  std::optional<int> status = waitForExit(child.pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);

  // A child that is ended reports the signal.
  Child sleeper = startWithPipes("/bin/sh", {"sh", "-c", "exec sleep 60"});
  // The shell execs sleep, so SIGKILL ends the very process that waitForExit then waits for.
  killChild(sleeper.pid);
  status = waitForExit(sleeper.pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(Process, AStartThatFailsSaysWhetherThePipesOrTheProgramFailed) {
  testing::TempDir dir;
  try {
    startWithPipes(dir / "missing", {"missing"});
    ADD_FAILURE() << "started";
  } catch (const PosixError& error) {
    EXPECT_EQ(error.code(), ENOENT);
    // rfind at 0 checks that the message begins with the path given as context.
    EXPECT_EQ(std::string(error.what()).rfind(dir / "missing", 0), 0u) << error.what();
  }

  struct NoStarts : files::FaultPlan {
    NoStarts() { files::setFaultPlan(this); }
    ~NoStarts() override { files::setFaultPlan(nullptr); }
    int before(files::Call call) override { return call == files::Call::Start ? EMFILE : files::kRunCall; }
  } noStarts;
  try {
    startWithPipes("/bin/true", {"true"});
    ADD_FAILURE() << "started";
  } catch (const PosixError& error) {
    EXPECT_EQ(error.code(), EMFILE);
    // The first makePipe meets the planned fault, so the message begins with the "pipe" context.
    EXPECT_EQ(std::string(error.what()).rfind("pipe: ", 0), 0u) << error.what();
  }
  // The same plan makes handOutputTo start nothing and say nothing.
  HandOver handOver = handOutputTo({"cat"}, true, {});
  EXPECT_EQ(handOver.pid, -1);
  EXPECT_EQ(handOver.error, 0);
}

}  // namespace
}  // namespace tavix::process
