#pragma once
// What the benchmarks that pipe requests into a program share: a fresh capture
// folder with capture on, one run of a program over a pipe with what it cost,
// a program kept running between requests (Server), and the tool event of
// about 2 KB that the recording figures are measured with.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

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

// One capture_event PostToolUse call of about 2 KB, with the escapes and
// non-ASCII text a tool result holds, in the conversation "k"; every 50
// calls start a new turn (a new prompt id). Ends in LF.
inline std::string toolEventRequest(int id) {
  static const std::string command(900, 'c');
  static const std::string output = [] {
    std::string text;
    // JSON string content: escaped quotes, slash, backslash, tab and line feed, and UTF-8 text.
    while (text.size() < 880) text += R"(line \"quoted\" / path\\to\tfile \u00e9t\u00e9 )" "\xe2\x9c\x93" R"(\n)";
    return text;
  }();
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"capture_event","arguments":{"tavix_session_key":"k",)"
         R"("hook_event_name":"PostToolUse","session_id":"0b6f2c0e-3a51-4f0e-9d7c-1f2e3d4c5b6a",)"
         R"("prompt_id":"p-)" + std::to_string((id - 1) / 50) + R"(","tool_name":"Bash","tool_input":{"command":")" +
         command + R"(","description":"Run it"},"tool_response":{"stdout":")" + output +
         R"(","stderr":"","interrupted":false}}}})" "\n";
}

// Calls 1 to `count` of toolEventRequest, one after another.
inline std::string toolEventRequests(int count) {
  std::string input;
  for (int id = 1; id <= count; ++id) input += toolEventRequest(id);
  return input;
}

// A server process with pipes on its standard input and output; standard
// error is inherited so that any diagnostic shows.
class Server {
 public:
  Server(const std::vector<std::string>& argv, const std::string& captureRoot) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe failed");
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "TESSARY_", 8) != 0) envStrings.emplace_back(*e);
    }
    envStrings.push_back("TESSARY_CAPTURE_ROOT=" + captureRoot);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = argv;
    for (auto& s : argStrings) args.push_back(s.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) fail("fork failed");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      signal(SIGPIPE, SIG_DFL);
      environ = envp.data();
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Server() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  pid_t pid() const { return pid_; }

  // The CPU time the program has used so far, user and system, in seconds:
  // the scheduler's count in nanoseconds, of the program's main thread (the
  // programs measured here have no other).
  double cpuSeconds() const {
    std::ifstream schedstat("/proc/" + std::to_string(pid_) + "/schedstat");
    unsigned long long nanoseconds = 0;
    if (!(schedstat >> nanoseconds)) fail("cannot read /proc/" + std::to_string(pid_) + "/schedstat");
    return static_cast<double>(nanoseconds) / 1e9;
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(std::string("write to server: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until `lines` LFs have arrived; keeps what it read in `received`
  // when asked to.
  void readLines(size_t lines, std::string* received = nullptr) {
    std::vector<char> buffer(1 << 20);
    size_t seen = 0;
    while (seen < lines) {
      ssize_t n = ::read(out_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("the server closed its output after " + std::to_string(seen) + " of " +
                       std::to_string(lines) + " replies");
      seen += static_cast<size_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
      if (received) received->append(buffer.data(), static_cast<size_t>(n));
    }
  }

  // Peak resident memory so far, from /proc (kB), or 0 when unreadable.
  long peakResidentKb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
  }

  // Closes standard input and waits for the end; answers the exit status.
  // (wait4's ru_maxrss is no use here: it also counts this benchmark's own
  // image, which the child holds between fork and exec.)
  int finish() {
    close(in_);
    in_ = -1;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) fail("waitpid failed");
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool ended_ = false;
};

// Writes `input` from a second thread while this one reads `lines` replies;
// answers the time from the first byte written to the last reply read.
inline std::chrono::steady_clock::duration pump(Server& server, const std::string& input, size_t lines, std::string* received) {
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] { server.write(input); });
  server.readLines(lines, received);
  auto elapsed = std::chrono::steady_clock::now() - start;
  writer.join();
  return elapsed;
}

// A program built beside the running benchmark (a baseline).
inline std::string besideThisProgram(const std::string& name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// True when the program ended by itself with status 0.
// The whole content of a file (empty when it cannot be read).
inline std::string readWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return text;
}

// Runs argv with standard input from the file `input`, standard output into
// `output` and standard error into `errors`, with the environment variables
// `variables` ("NAME=value") added; answers the status as waitpid reports it.
inline int runWithFiles(const std::vector<std::string>& argv, const std::vector<std::string>& variables,
                        const std::string& input, const std::string& output, const std::string& errors) {
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const std::string& variable : variables) ::putenv(const_cast<char*>(variable.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) fail("waitpid failed");
  return status;
}

inline bool exitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The receiver a counting benchmark measures: TAVIX_CAPTURE_BIN, or the one
// `--program PATH` names; ends the benchmark on any other argument or a
// program that cannot run.
inline std::string programArgument(int argc, char** argv, const std::string& fallback) {
  std::string program = fallback;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
      program = argv[++i];
    } else {
      fail(std::string("unknown argument ") + argv[i] + "; usage: " + program_invocation_short_name + " [--program PATH]");
    }
  }
  if (::access(program.c_str(), X_OK) != 0) fail(program + " is not an executable program");
  return program;
}

// A new folder from the mkdtemp pattern, removed when the benchmark ends,
// however it ends (fail too). One per benchmark.
inline const std::string& workFolder(const std::string& pattern) {
  static std::string work;
  work = pattern;
  if (::mkdtemp(work.data()) == nullptr) fail("mkdtemp failed");
  std::atexit([] { std::filesystem::remove_all(work); });
  return work;
}

// The version line of valgrind, which the counting benchmarks run their
// programs under; ends the benchmark when valgrind is missing or does not
// run. `work`: a folder for its output.
inline std::string valgrindVersion(const std::string& work) {
  const int status = runWithFiles({"valgrind", "--version"}, {}, "/dev/null", work + "/version", work + "/version-errors");
  if (!exitedCleanly(status)) {
    fail("valgrind is missing or does not run: install the Debian package valgrind (scripts/setup-deps.sh does)");
  }
  return readWholeFile(work + "/version");
}

}  // namespace tavix::bench
