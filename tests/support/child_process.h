#pragma once
// Runs a program as a child process with real pipes on its standard input,
// output and error, for whole-program tests.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavix::testing {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is passed as is; the file run is `program`
  std::string program;            // path executed (execv); empty means argv[0]
  // The child's environment: the test's own environment with these changes.
  std::map<std::string, std::string> setEnv;
  std::vector<std::string> unsetEnv;
  bool clearEnv = false;  // start from an empty environment instead
  std::string workingDirectory;
  // Runs in the child just before the program is started (its standard
  // descriptors already in place): limits, descriptor flags, a user id.
  std::function<void()> inChild;
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all bytes to the child's standard input.
  void write(std::string_view bytes);
  void closeInput();

  // Reads standard output until it holds `count` lines (LF-terminated) or the
  // time runs out; returns the bytes read so far (all of them, not just the
  // lines) and keeps nothing back.
  std::string readLines(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads standard output until end of file (or timeout).
  std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Everything the child wrote to standard error so far (drained without blocking
  // after the child ended, or up to the timeout while it runs).
  std::string readError(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Waits for the child to end; answers its exit status, or 128 + signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void kill(int signal);

  int inputFd() const { return in_; }
  int outputFd() const { return out_; }

 private:
  std::string readUntil(int fd, std::string& buffer, size_t lines, bool toEof, std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuffer_, errBuffer_;
  std::optional<int> status_;
};

// Runs a program to its end with the given input; collects what it wrote.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult runProgram(const ChildOptions& options, std::string_view input,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs a program to its end on a real pseudo-terminal (standard input, output
// and error all on it), of `columns` by 24. `interact` is called with the
// terminal's descriptor and everything shown so far each time more is shown,
// to type into it. `out` is what the terminal showed, with its CR LF line
// ends made LF.
RunResult runOnTerminal(const ChildOptions& options, unsigned short columns,
                        const std::function<void(int terminal, const std::string& shown)>& interact = nullptr,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Waits (as a guard only, up to a minute) until the child has read
// everything written to its standard input.
void waitUntilRead(ChildProcess& child);

// The initialize request a client sends first (no LF).
std::string initializeRequest(int id);

}  // namespace tavix::testing
