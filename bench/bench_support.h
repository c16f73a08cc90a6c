#pragma once
// What the benchmarks that pipe requests into a program share: a fresh capture
// folder with capture on, and one run of a program over a pipe with what it
// cost.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace tavix::bench {

// Says what went wrong, as this program, and ends it.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// Makes a new folder from the mkdtemp pattern (ending in XXXXXX) with a
// "Capture" folder in it whose policy has capture on; answers the capture
// folder. Removing its parent removes everything.
inline std::string makeCaptureFolder(std::string pattern) {
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  const std::string root = pattern + "/Capture";
  std::filesystem::create_directory(root);
  std::ofstream(root + "/policy.json") << R"({"enabled":true,"generation":"00000000-0000-4000-8000-000000000000","enabledAt":0})";
  return root;
}

struct PipeRun {
  double wall = 0;  // seconds from start to the program's exit
  double fedWall = 0;  // seconds from the input's first byte written to the program's exit
  double cpu = 0;   // the program's user and system time, in seconds
  long maxRssKiB = 0;  // the program's peak resident memory, in KiB
  int status = 0;   // as waitpid reports it
  std::string replies;  // all the program wrote to standard output
};

// Runs the program with TESSARY_CAPTURE_ROOT set to `root`, writes the input
// to its standard input from a second thread while its output is drained, and
// waits for it to end. SIGPIPE must be ignored by the caller.
//
// The input is made only after the fork: the child's peak resident memory
// (wait4's ru_maxrss) also counts what it shared with this process before its
// exec, so a large input made earlier would be counted as the program's.
inline PipeRun pipeThrough(const std::string& program, const std::string& root,
                           const std::function<std::string()>& makeInput) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::setenv("TESSARY_CAPTURE_ROOT", root.c_str(), 1);
    const char* argv[] = {program.c_str(), nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("fork");
  }
  const std::string input = makeInput();
  auto fed = std::chrono::steady_clock::now();
  std::thread feeder([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(in[1]);
  });
  PipeRun run;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.replies.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  feeder.join();
  struct rusage usage {};
  ::wait4(pid, &run.status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  run.wall = std::chrono::duration<double>(end - start).count();
  run.fedWall = std::chrono::duration<double>(end - fed).count();
  run.maxRssKiB = usage.ru_maxrss;
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return run;
}

inline PipeRun pipeThrough(const std::string& program, const std::string& root, const std::string& input) {
  return pipeThrough(program, root, [&] { return input; });
}

// A program built beside the running benchmark (a baseline).
inline std::string besideThisProgram(const std::string& name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// True when the program ended by itself with status 0.
inline bool exitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace tavix::bench
