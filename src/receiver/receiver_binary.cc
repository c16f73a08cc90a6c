#include "receiver/receiver_binary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/stop_signals.h"

namespace tavix {

namespace {

// Process-wide state of the receiver process, touched only by the serve
// loop's thread: the executable as last looked at, and the arguments the
// process was started with (passed on unchanged to an updated executable).
std::optional<ReceiverBinary> currentBinary;
std::vector<std::string> arguments;

// Writes one diagnostic line to standard error with one write call (a short
// write is continued). Nothing can be done about a failure, so it is ignored.
void writeDiagnostic(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(2, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// Waits until standard input has something to read, has ended or has failed,
// or a stop is asked for. Any other signal that interrupts the wait does not
// end it; any other failure does: the read that follows reports the real state.
void waitForInput() { stop_signals::waitUntilReadable(0); }

}  // namespace

ReceiverBinary::ReceiverBinary(std::string path) : path(std::move(path)), identity(identityOf(this->path)) {}

std::optional<ReceiverBinary::Identity> ReceiverBinary::identityOf(const std::string& path) {
  struct stat status;
  // The status of the file the path leads to, relative to the working
  // directory, after every symbolic link is resolved: an update that replaces
  // a link's target (or repoints the link) is seen. No file there (a bare
  // program name found through PATH, a dangling link) means no identity. One
  // stat(2) resolves the links itself, so the check that runs before every
  // request costs a single system call.
  if (path.empty() || ::stat(path.c_str(), &status) != 0) return std::nullopt;
  const timespec modified = files::modificationTime(status);
  return Identity{static_cast<int64_t>(status.st_dev), static_cast<int64_t>(status.st_ino),
                  static_cast<int64_t>(modified.tv_sec), static_cast<int64_t>(modified.tv_nsec)};
}

bool ReceiverBinary::hasChanged() const {
  if (!identity) return false;
  std::optional<Identity> now = identityOf(path);
  // A file that is missing or unreadable at this moment is not an update.
  if (!now) return false;
  return *now != *identity;
}

namespace ReceiverProcess {

void startUp(int argc, char** argv) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') std::exit(2);
  arguments.assign(argv, argv + argc);
  currentBinary.emplace(arguments.front());
}

void beforeRequest() {
  waitForInput();
  if (stop_signals::requested()) return;  // ending: no replacement now
  if (!currentBinary || !currentBinary->hasChanged()) return;
  startReplacement();
  // Still here: the new file could not be started. Its identity becomes the
  // current one, so it is not tried again until it changes once more. (The
  // path is copied first: emplace destroys the old value before building.)
  std::string path = currentBinary->path;
  currentBinary.emplace(std::move(path));
}

void startReplacement() {
  if (!currentBinary) return;
  const std::string& path = currentBinary->path;
  writeDiagnostic("tavix-capture: starting the updated receiver at " + path + "\n");

  // Every argument, the first one included, unchanged. Every descriptor this
  // program opens is close-on-exec, so the new image inherits only standard
  // input, output and error; execv passes the environment on.
  std::vector<std::string> copies = arguments;
  std::vector<char*> vector;
  vector.reserve(copies.size() + 1);
  for (std::string& argument : copies) vector.push_back(argument.data());
  vector.push_back(nullptr);
  ::execv(path.c_str(), vector.data());

  std::string reason = std::strerror(errno);
  writeDiagnostic("tavix-capture: couldn't start " + path + " (" + reason + "). This build keeps answering.\n");
}

const std::optional<ReceiverBinary>& binary() { return currentBinary; }

}  // namespace ReceiverProcess

}  // namespace tavix
