/*
 * Writes the page to a new owner-only temporary HTML file and hands it to the platform's opener.
 * The order is make, then write, then close, and only then openWithSystemOpener. The opener runs
 * by name through PATH with /dev/null as its input, and the call waits for it. A failed start or a
 * non-zero exit becomes a Failure that says where the page is.
 */
#include "ctl/page_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ctl/ctl_common.h"
#include "platform/errors.h"

extern char** environ;

namespace tavix::CaptureCtl {

PageFile PageFile::make() {
  const char* folder = std::getenv("TMPDIR");
  // $TMPDIR counts only when it is absolute. Trailing slashes are trimmed, so "/var/tmp//" gives
  // "/var/tmp/tavix-page-XXXXXX.html".
  std::string path = std::string(folder && *folder == '/' ? folder : "/tmp");
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path += "/tavix-page-XXXXXX.html";
  // mkostemps makes the file 0600 and new (O_EXCL), whatever the mask.
  int fd = ::mkostemps(path.data(), 5, O_CLOEXEC);
  if (fd < 0) throw PosixError(errno, path);
  files::Descriptor descriptor(fd);
  if (::fchmod(fd, 0600) != 0) throw PosixError(errno, path);
  return PageFile(std::move(path), std::move(descriptor));
}

void PageFile::write(std::string_view bytes) { files::writeAll(fd_.get(), bytes, path_); }

void PageFile::close() {
  int fd = fd_.release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw PosixError(errno, path_);
}

const char* systemOpener() {
#if defined(__APPLE__)
  return "open";
#else
  return "xdg-open";
#endif
}

void openWithSystemOpener(const std::string& path) {
  const char* opener = systemOpener();
  std::vector<char*> argv = {const_cast<char*>(opener), const_cast<char*>(path.c_str()), nullptr};
  // The opener reads nothing from us: its standard input is /dev/null.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t child = -1;
  int spawned = posix_spawnp(&child, opener, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw Failure(std::string("the page is in ") + path + ", but " + opener + " could not be started (" +
                  std::strerror(spawned) + "); open that file in a browser");
  }
  int status = 0;
  // The stop handlers are installed without SA_RESTART, so a signal can cut waitpid short with
  // EINTR. The wait then resumes for the same child.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw PosixError(errno, opener);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // An opener that exits with 3, for example, gives "xdg-open exited with status 3" in the
    // message.
    std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                        : "was ended by signal " + std::to_string(WTERMSIG(status));
    throw Failure(std::string("the page is in ") + path + ", but " + opener + " " + how +
                  "; open that file in a browser");
  }
}

}  // namespace tavix::CaptureCtl
