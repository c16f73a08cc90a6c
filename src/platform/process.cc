/*
 * Answers questions about the running process and starts other programs through POSIX calls, while
 * standardisePath works on strings alone. startWithPipes spawns with posix_spawn over three
 * close-on-exec pipes whose child-side ends are copied onto descriptors 0 to 2. handOutputTo forks
 * by hand so it can set environment defaults. It learns through a second close-on-exec pipe
 * whether exec succeeded, and only then points its own standard output at the child. Several calls
 * consult files::plannedFault first and, on a positive code, act as if the system call had failed.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/errors.h"
#include "platform/fault_injection.h"

extern char** environ;

namespace tavix::process {

Environment currentEnvironment() {
  Environment env;
  // A null environ is accepted as well as the null entry that ends the array.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // emplace keeps an existing key, so the first of two entries with one name wins; the value
    // keeps any later '=', e.g. "X=a=b" gives X = "a=b".
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

namespace {

// The home folder of the current uid from the user database, if it has one.
std::string userDatabaseHome() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer is too small: it doubles up to 1 MiB, past which the error falls
    // through to the empty answer.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) return {};
    return entry.pw_dir;
  }
}

}  // namespace

std::string homeFolder(const Environment& env) {
  auto home = env.find("HOME");
  if (home != env.end() && home->second.starts_with('/')) return standardisePath(home->second, "/");
  std::string fromDatabase = userDatabaseHome();
  if (fromDatabase.starts_with('/')) return standardisePath(fromDatabase, "/");
  return "/";
}

std::string standardisePath(const std::string& path, const std::string& workingDirectory) {
  std::string combined;
  if (path.starts_with('/')) {
    combined = path;
  } else {
    combined = workingDirectory.starts_with('/') ? workingDirectory : "/" + workingDirectory;
    if (!path.empty()) combined += "/" + path;
  }
  std::vector<std::string_view> segments;
  std::string_view rest(combined);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." at the root is dropped, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  if (segments.empty()) return "/";
  std::string result;
  for (std::string_view segment : segments) {
    result += '/';
    result += segment;
  }
  return result;
}

std::string currentDirectory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      // Linux answers "(unreachable)..." for a folder outside our root.
      if (buffer[0] != '/') throw PosixError(ENOENT, "getcwd");
      return buffer.data();
    }
    // Only ERANGE, a path longer than the buffer, is retried with double the size; any other error
    // is thrown.
    if (errno != ERANGE) throw PosixError(errno, "getcwd");
    buffer.resize(buffer.size() * 2);
  }
}

void enlargePipe(int fd, size_t bytes) {
#ifdef F_SETPIPE_SZ
  (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
#else
  (void)fd;
  (void)bytes;
#endif
}

void openClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (files::plannedFault(files::Call::Open) > 0) continue;
    // Without O_CLOEXEC: the lowest free number is `fd` itself, and it must
    // stay open in a program this one starts.
    int opened = ::open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
    // Should open answer another number, dup2 moves it onto fd and the extra descriptor is closed.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

namespace {

// A pipe whose ends are both close-on-exec.
void makePipe(files::Descriptor& readEnd, files::Descriptor& writeEnd) {
  int ends[2];
  // A planned Start fault is thrown with the "pipe" context, as a failed pipe() would be.
  if (int fault = files::plannedFault(files::Call::Start); fault > 0) throw PosixError(fault, "pipe");
  if (::pipe(ends) != 0) throw PosixError(errno, "pipe");
  readEnd = files::Descriptor(ends[0]);
  writeEnd = files::Descriptor(ends[1]);
  // Close-on-exec keeps these ends from leaking into the child; the copies that dup2 makes onto 0
  // to 2 do not carry the flag.
  for (int fd : ends) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The pointers point into `copies`, which must outlive the result and not change; the final null
// ends the list as exec needs.
std::vector<char*> argumentVector(std::vector<std::string>& copies) {
  std::vector<char*> vector;
  for (std::string& argument : copies) vector.push_back(argument.data());
  vector.push_back(nullptr);
  return vector;
}

}  // namespace

Child startWithPipes(const std::string& path, const std::vector<std::string>& arguments) {
  Child child;
  files::Descriptor input, output, errors;
  makePipe(input, child.input);
  makePipe(child.output, output);
  makePipe(child.errors, errors);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors.get(), STDERR_FILENO);
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv = argumentVector(copies);
  int fault = files::plannedFault(files::Call::Start);
  // posix_spawn answers an error number instead of setting errno, so that number is thrown as is,
  // with the path as context.
  int spawned = fault > 0 ? fault : posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw PosixError(spawned, path);
  return child;
}

std::optional<int> waitForExit(pid_t pid) {
  if (files::plannedFault(files::Call::Wait) > 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

void killChild(pid_t pid) { ::kill(pid, SIGKILL); }

HandOver handOutputTo(const std::vector<std::string>& arguments, bool searchPath,
                      const std::vector<std::pair<std::string, std::string>>& defaults) {
  HandOver result;
  if (files::plannedFault(files::Call::Start) > 0) return result;
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv = argumentVector(copies);
  int ends[2];
  if (::pipe(ends) != 0) return result;
  // The child reports a failed start on this pipe, which closes by itself
  // when the program starts.
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return result;
  }
  pid_t child = ::fork();
  if (child < 0) {
    for (int fd : {ends[0], ends[1], started[0], started[1]}) ::close(fd);
    return result;
  }
  if (child == 0) {
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    ::close(ends[1]);
    ::close(started[0]);
    // Each name is rewritten with its current value when it has one, so only unset names take the
    // default.
    for (const auto& [name, value] : defaults) {
      const char* set = std::getenv(name.c_str());
      ::setenv(name.c_str(), set ? set : value.c_str(), 1);
    }
    if (searchPath) {
      ::execvp(argv[0], argv.data());
    } else {
      ::execv("/bin/sh", argv.data());
    }
    // errno is saved before write can change it; the child then ends with 127 because exec has
    // failed.
    int error = errno;
    ssize_t written = ::write(started[1], &error, sizeof error);
    (void)written;
    ::_exit(127);
  }
  ::close(started[1]);
  int error = 0;
  ssize_t got;
  // started[1] was closed first, so this read ends with 0 bytes once exec closes the child's copy,
  // or gets the errno the child wrote; EINTR retries.
  while ((got = ::read(started[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(started[0]);
  // A whole errno means exec failed: the child is reaped and standard output stays as it was.
  if (got == static_cast<ssize_t>(sizeof error)) {
    ::close(ends[0]);
    ::close(ends[1]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    result.error = error;
    return result;
  }
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[0]);
  ::close(ends[1]);
  // By here the write end has replaced standard output and both originals are closed, so the child
  // holds the pipe's only read end.
  result.pid = child;
  return result;
}

void closeStandardOutput() { ::close(STDOUT_FILENO); }

}  // namespace tavix::process
