#include "platform/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/errors.h"
#include "platform/fault_injection.h"

extern char** environ;

namespace tavix::process {

Environment currentEnvironment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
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
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace tavix::process
