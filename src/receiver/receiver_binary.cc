#include "receiver/receiver_binary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/executable_image.h"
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

ReceiverBinary::Identity identityFrom(const struct stat& status) {
  const timespec modified = files::modificationTime(status);
  return ReceiverBinary::Identity{static_cast<int64_t>(status.st_dev), static_cast<int64_t>(status.st_ino),
                                  static_cast<int64_t>(modified.tv_sec), static_cast<int64_t>(modified.tv_nsec)};
}

void writeCouldNotStart(const std::string& path, const std::string& reason) {
  writeDiagnostic("tavix-capture: couldn't start " + path + " (" + reason + "). This build keeps answering.\n");
}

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
  if (path.empty() || !executable_image::pathStatus(path, status)) return std::nullopt;
  return identityFrom(status);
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
  std::optional<ReceiverBinary::Identity> tried = startReplacement();
  // Still here: the new file was not started. The version that was tried
  // becomes the current one, so it is not tried again until it changes once
  // more. (The path is copied first: emplace destroys the old value before
  // building.)
  std::string path = currentBinary->path;
  currentBinary.emplace(std::move(path));
  if (tried) currentBinary->identity = tried;
}

std::optional<ReceiverBinary::Identity> startReplacement() {
  if (!currentBinary) return std::nullopt;
  const std::string& path = currentBinary->path;
  stop_signals::HeldBack held;
  if (held.stopAsked()) return std::nullopt;  // ending: this process answers what was written
  writeDiagnostic("tavix-capture: starting the updated receiver at " + path + "\n");

  // Every argument, the first one included, unchanged. Every descriptor this
  // program opens is close-on-exec, so the new image inherits only standard
  // input, output and error; the environment is passed on.
  std::vector<std::string> copies = arguments;
  std::vector<char*> vector;
  vector.reserve(copies.size() + 1);
  for (std::string& argument : copies) vector.push_back(argument.data());
  vector.push_back(nullptr);

  // A file cut short (a copy that stopped half-way, then renamed into place)
  // would be started and die at its first missing page, taking the unread
  // request with it: it is looked at first, through a descriptor, and that
  // very file is what is started (see executable_image::startImage), so a
  // file put at the path during the check is never started unchecked. Its
  // identity is taken before its bytes are read, so a file still being
  // written is seen to change and is looked at again at the next request. A
  // file this process cannot open (execute-only) is left to execv, and so is
  // anything but a regular file (opened without waiting, should it be a
  // named pipe). Where the path leads to another file by the time it is
  // started, that one is checked in its turn, a few times at most.
  std::optional<ReceiverBinary::Identity> tried;
  int failure = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    files::Descriptor file(executable_image::openImage(path));
    struct stat status;
    if (!file.valid() || !executable_image::descriptorStatus(file.get(), status)) {
      if (held.stopAsked()) return tried;
      failure = executable_image::startPath(path, vector.data());
      break;
    }
    tried = identityFrom(status);
    std::optional<std::string> problem;
    try {
      problem = executable_image::problemWith(file.get());
    } catch (const std::bad_alloc&) {
      problem = std::strerror(ENOMEM);
    }
    if (problem) {
      writeCouldNotStart(path, *problem);
      return tried;
    }
    // A stop that came while the diagnostic was written or the file read (the
    // signals are held back, so it is pending): this process ends instead.
    if (held.stopAsked()) return tried;
    failure = executable_image::startImage(file.get(), path, vector.data());
    if (failure != ESTALE) break;
  }

  writeCouldNotStart(path, std::strerror(failure));
  return tried;
}

const std::optional<ReceiverBinary>& binary() { return currentBinary; }

}  // namespace ReceiverProcess

}  // namespace tavix
