// What an idle "tavix-capturectl events --follow" costs: the CPU time of a
// follower that waits while nothing is filed, against the number of
// conversations in the folder, per 10 seconds of waiting. The baseline,
// measured in the same run on the same folder, is the bare system calls of
// the same number of looks: open the capture folder and "events", list
// "events" and fstatat every entry, five times a second. The follower's
// CPU time is read from /proc/PID/schedstat (nanoseconds) once its first
// reading of every file is done.
//
// Build the targets follow_bench and tavix-capturectl, then run follow_bench
// [--ctl PATH] [--seconds S]; --ctl measures another build of the tool.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "digest/capture_digest.h"

namespace {

namespace fs = std::filesystem;

// A capture folder with `count` conversations of a few events each.
std::string makeFolder(int count) {
  const std::string root = tavix::bench::makeCaptureFolder("/tmp/tavix-follow-bench-XXXXXX");
  fs::create_directory(root + "/events");
  std::string lines;
  for (int i = 0; i < 20; ++i) {
    lines += R"({"at":819200000.5,"generation":"00000000-0000-4000-8000-000000000000","tool":"capture_event",)"
             R"("arguments":{"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":")" +
             std::string(400, 'c') + "\"}}}\n";
  }
  for (int i = 0; i < count; ++i) {
    std::ofstream(root + "/events/" + tavix::CaptureDigest::string("conversation " + std::to_string(i)) + ".jsonl")
        << lines;
  }
  return root;
}

// The CPU time the process has run, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double nanoseconds = -1;
  in >> nanoseconds;
  if (nanoseconds < 0) tavix::bench::fail("cannot read the CPU time of process " + std::to_string(pid));
  return nanoseconds / 1e9;
}

// Runs a follower on the folder and answers the CPU time it spent during
// `idle`, after `settle`; then stops it as Ctrl-C would.
double followerCpu(const std::string& ctl, const std::string& root, std::chrono::milliseconds settle,
                   std::chrono::milliseconds idle) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::setenv("TESSARY_CAPTURE_ROOT", root.c_str(), 1);
    const char* argv[] = {ctl.c_str(), "events", "--follow", "--json", "-n", "1", nullptr};
    ::execv(ctl.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  if (pid < 0) tavix::bench::fail("fork");
  std::this_thread::sleep_for(settle);
  double start = cpuSeconds(pid);
  std::this_thread::sleep_for(idle);
  double spent = cpuSeconds(pid) - start;
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!tavix::bench::exitedCleanly(status)) tavix::bench::fail(ctl + " did not end cleanly when interrupted");
  return spent;
}

// The bare system calls of `looks` looks at the folder, in this thread; answers
// their CPU time in seconds.
double bareLooksCpu(const std::string& root, int looks) {
  timespec start{}, end{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  for (int look = 0; look < looks; ++look) {
    int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int events = ::openat(folder, "events", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* listing = ::fdopendir(events);
    if (folder < 0 || listing == nullptr) tavix::bench::fail("cannot list " + root);
    while (const dirent* entry = ::readdir(listing)) {
      struct stat st;
      ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW);
    }
    ::closedir(listing);
    ::close(folder);
  }
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}

const char* argument(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const char* given = argument(argc, argv, "--ctl");
  const std::string ctl =
      given ? given : (fs::path(TAVIX_CAPTURE_BIN).parent_path() / "tavix-capturectl").string();
  if (::access(ctl.c_str(), X_OK) != 0) tavix::bench::fail(ctl + " is missing: build the target tavix-capturectl");
  const char* seconds = argument(argc, argv, "--seconds");
  const double idleSeconds = seconds ? std::atof(seconds) : 5.0;
  const std::chrono::milliseconds idle(static_cast<long>(1000 * idleSeconds));
  const std::chrono::milliseconds settle(1500);  // the first reading of every file is done by then
  constexpr int kLooksPerTen = 50;               // a look every 200 ms

  std::printf("Idle follower (%s), %.1f s idle: CPU milliseconds per 10 s of waiting\n", ctl.c_str(), idleSeconds);
  std::printf("  %14s  %10s  %16s  %6s\n", "conversations", "follower", "bare 50 looks", "ratio");
  for (int count : {1, 50, 300, 1100}) {
    const std::string root = makeFolder(count);
    const double follower = followerCpu(ctl, root, settle, idle) * 10.0 / idleSeconds;
    const double bare = bareLooksCpu(root, 20 * kLooksPerTen) / 20;
    fs::remove_all(fs::path(root).parent_path());
    std::printf("  %14d  %10.2f  %16.2f  %6.1f\n", count, follower * 1000, bare * 1000, follower / bare);
  }
  return 0;
}
