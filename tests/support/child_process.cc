/*
 * Starts test programs as child processes with pipes on their three standard streams, or on a
 * pseudo-terminal, then feeds them input, reads their output against deadlines and collects how
 * they ended. ChildProcess owns the pid and the parent's pipe ends. runProgram builds on it to
 * write input and drain standard output at the same time, then waits and reads standard error.
 * Exit status is the exit code, 128 plus the signal number when a signal ended the child, and -1
 * when wait ran out of time. runOnTerminal runs the program under forkpty and passes each chunk of
 * screen output to a callback.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

// Replaced in the child before execvp, so that both the PATH lookup and the new program see the
// built environment.
extern char** environ;

namespace tavix::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Starts from the parent's environment unless clearEnv is set, removes unsetEnv names, then
// applies setEnv, so a name in both lists ends up set. Entries without '=' are dropped, and the
// result is sorted by name, as the map orders it.
std::vector<std::string> childEnvironment(const ChildOptions& options) {
  std::map<std::string, std::string> env;
  if (!options.clearEnv) {
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      size_t eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [k, v] : options.setEnv) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  // Ignored once per process: a write to a child that has exited then fails with EPIPE, and check
  // throws, instead of the signal ending the test. The child restores the default before exec.
  static bool ignoredSigpipe = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignoredSigpipe;
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec on every end: dup2 clears the flag on the copies at 0, 1 and 2, so the exec'd
  // program keeps only its standard streams and the parent sees EOF when it exits.
  for (int* p : {inPipe, outPipe, errPipe}) {
    check(pipe(p) == 0, "pipe");
    fcntl(p[0], F_SETFD, FD_CLOEXEC);
    fcntl(p[1], F_SETFD, FD_CLOEXEC);
  }
  // The char* arrays point into envStrings and argStrings, which must stay alive until exec.
  std::vector<std::string> envStrings = childEnvironment(options);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = options.argv;
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Defaults to argv[0]; at() throws when argv is empty.
  std::string program = options.program.empty() ? options.argv.at(0) : options.program;

  pid_ = fork();
  check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    signal(SIGPIPE, SIG_DFL);
    // 126 for a working directory that cannot be entered and 127 for a failed exec, the codes a
    // shell uses.
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
    // Runs after the redirections and chdir, just before exec; the tests use it for setuid and
    // setrlimit.
    if (options.inChild) options.inChild();
    if (program.find('/') == std::string::npos) {
      // Looked up through PATH, as a shell would.
      environ = envp.data();
      execvp(program.c_str(), argv.data());
    } else {
      execve(program.c_str(), argv.data(), envp.data());
    }
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
}

// A child never waited for is killed and reaped, so no receiver outlives its test.
ChildProcess::~ChildProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

// Loops over partial writes and retries EINTR; any other error throws.
void ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    check(n >= 0, "write to child");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Closing the write end gives the child EOF on standard input.
void ChildProcess::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Stops at `lines` line feeds in the buffer, at EOF when toEof is set, at the deadline, or on a
// read error. Returns everything read and empties the buffer, so bytes past the requested lines
// come back too: a child writing two lines in one chunk gives both to readLines(1).
std::string ChildProcess::readUntil(int fd, std::string& buffer, size_t lines, bool toEof,
                                    std::chrono::milliseconds timeout) {
  // One deadline for the whole call, not one per poll.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto countLines = [&] {
    size_t n = 0;
    for (char c : buffer) n += c == '\n';
    return n;
  };
  while (toEof || countLines() < lines) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char chunk[65536];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  std::string out;
  out.swap(buffer);
  return out;
}

std::string ChildProcess::readLines(size_t count, std::chrono::milliseconds timeout) {
  return readUntil(out_, outBuffer_, count, false, timeout);
}

std::string ChildProcess::readAll(std::chrono::milliseconds timeout) {
  return readUntil(out_, outBuffer_, 0, true, timeout);
}

std::string ChildProcess::readError(std::chrono::milliseconds timeout) {
  // Non-blocking drain: poll with the timeout for the first byte, then take
  // whatever is there.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{err_, POLLIN, 0};
    // Only the first byte waits; afterwards poll takes zero time, so the loop ends once the pipe
    // is empty.
    int r = poll(&p, 1, out.empty() ? static_cast<int>(std::max<long>(0, left.count())) : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char chunk[65536];
    ssize_t n = read(err_, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

// Polls with WNOHANG every 2 ms. The status is cached, so later calls and the destructor do not
// wait again. A SIGKILL gives 137.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return *status_;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      status_ = -1;
      return -1;
    }
    usleep(2000);
  }
}

void ChildProcess::kill(int signal) { ::kill(pid_, signal); }

RunResult runProgram(const ChildOptions& options, std::string_view input, std::chrono::milliseconds timeout) {
  ChildProcess child(options);
  // Feed input while draining output, so that neither side blocks on a full pipe.
  int in = child.inputFd();
  // Non-blocking input, so a write never stalls while the child's output fills its own pipe.
  fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
  RunResult result;
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool inputOpen = true;
  // With no input the child sees EOF at once.
  if (input.empty()) {
    child.closeInput();
    inputOpen = false;
  }
  while (std::chrono::steady_clock::now() < deadline) {
    // A negative descriptor makes poll skip the input entry once it is closed.
    pollfd fds[2] = {{child.outputFd(), POLLIN, 0}, {inputOpen ? in : -1, POLLOUT, 0}};
    int r = poll(fds, 2, 100);
    if (r < 0 && errno == EINTR) continue;
    if (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) {
      ssize_t n = ::write(in, input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
      // A write error other than EAGAIN or EINTR drops the rest of the input and closes standard
      // input.
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();
      if (sent == input.size()) {
        child.closeInput();
        inputOpen = false;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[65536];
      ssize_t n = read(child.outputFd(), chunk, sizeof chunk);
      if (n > 0) {
        result.out.append(chunk, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      }
    }
  }
  if (inputOpen) child.closeInput();
  // At least one second to exit, even when the deadline has already passed.
  result.status = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(std::chrono::seconds(1)))));
  result.err = child.readError();
  return result;
}

RunResult runOnTerminal(const ChildOptions& options, unsigned short columns,
                        const std::function<void(int terminal, const std::string& shown)>& interact,
                        std::chrono::milliseconds timeout) {
  std::vector<std::string> envStrings = childEnvironment(options);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string program = options.program.empty() ? options.argv.at(0) : options.program;

  // 24 rows, with the given number of columns.
  struct winsize size = {24, columns, 0, 0};
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
  check(pid >= 0, "forkpty");
  if (pid == 0) {
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The child is killed at the deadline; the waitpid below reaps it.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fd = {terminal, POLLIN, 0};
    int r = poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (r < 0 && errno == EINTR) continue;
    // A quiet terminal only goes round the loop again, until output, EOF or the deadline.
    if (r <= 0) continue;
    char chunk[65536];
    ssize_t n = read(terminal, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the child and its descendants closed the terminal
    result.out.append(chunk, static_cast<size_t>(n));
    // The callback sees all output so far after each chunk and may write answers to the terminal.
    if (interact) interact(terminal, result.out);
  }
  close(terminal);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::string shown;
  // The terminal turns each line feed into carriage return and line feed; this undoes it, so
  // "a\r\nb" becomes "a\nb".
  for (size_t i = 0; i < result.out.size(); ++i) {
    if (result.out[i] == '\r' && i + 1 < result.out.size() && result.out[i + 1] == '\n') continue;
    shown += result.out[i];
  }
  result.out = shown;
  return result;
}

// FIONREAD on the input pipe reports the bytes the child has not read yet; returns once that is
// zero, failing the test after 60 seconds.
void waitUntilRead(ChildProcess& child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int unread = -1;
    ASSERT_EQ(ioctl(child.inputFd(), FIONREAD, &unread), 0);
    if (unread == 0) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child did not read its input";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The request has no trailing line feed.
std::string initializeRequest(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
         R"("clientInfo":{"name":"test","version":"1"}}})";
}

}  // namespace tavix::testing
