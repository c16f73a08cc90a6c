#include "ctl/folder_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/errors.h"

namespace tavix::CapturedEvents {
namespace {

// The store's own words for an item of the wrong kind.
constexpr const char* kUnexpectedType = "Tavix\u2019s capture folder contains an unexpected file type.";

ItemState fromStatus(const struct stat& st) {
  ItemState state;
  state.type = S_ISREG(st.st_mode)   ? files::FileType::Regular
               : S_ISDIR(st.st_mode) ? files::FileType::Directory
               : S_ISLNK(st.st_mode) ? files::FileType::Symlink
                                     : files::FileType::Other;
  state.device = st.st_dev;
  state.inode = st.st_ino;
  state.size = static_cast<int64_t>(st.st_size);
  state.modified = files::modificationSeconds(st);
  return state;
}

int openRetried(int folder, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(folder, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

void unexpectedType(const std::string& path) { throw ReviewError(path + ": " + kUnexpectedType); }

// A folder is opened as a folder, never through a final link: a link fails
// with ELOOP, anything else that is not a folder with ENOTDIR.
FolderReader FolderReader::openIfPresent(const std::string& path) {
  int fd = openRetried(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd >= 0) return FolderReader(files::Descriptor(fd), path);
  int code = errno;
  if (code == ENOENT) return {};
  if (code == ELOOP || code == ENOTDIR) {
    // ENOTDIR also comes from a folder on the way that is not one: then
    // nothing is at the path.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
    unexpectedType(path);
  }
  throw PosixError(code, "open folder " + path);
}

FolderReader FolderReader::openFolderIfPresent(const std::string& name) const {
  if (!present()) return {};
  int fd = openRetried(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd >= 0) return FolderReader(files::Descriptor(fd), pathOf(name));
  int code = errno;
  if (code == ENOENT) return {};
  if (code == ELOOP || code == ENOTDIR) unexpectedType(pathOf(name));
  throw PosixError(code, "open folder " + pathOf(name));
}

std::vector<std::string> FolderReader::names() const {
  std::vector<std::string> names;
  forEachName([&](const char* name) { names.emplace_back(name); });
  return names;
}

void FolderReader::forEachName(const std::function<void(const char* name)>& found) const {
  if (!present()) return;
  // The listing gets a descriptor of its own (closedir closes it), read from
  // the start however often this folder was listed before.
  int listing = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) throw PosixError(errno, "list folder " + path_);
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::fdopendir(listing), ::closedir);
  if (!directory) {
    int code = errno;
    ::close(listing);
    throw PosixError(code, "list folder " + path_);
  }
  ::rewinddir(directory.get());
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) {
      if (errno != 0) throw PosixError(errno, "list folder " + path_);
      return;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    found(name);
  }
}

std::optional<ItemState> FolderReader::state(const char* name) const {
  if (!present()) return std::nullopt;
  struct stat st;
  if (::fstatat(fd_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw PosixError(errno, "status " + pathOf(name));
  }
  return fromStatus(st);
}

std::optional<OpenFile> FolderReader::openFile(const std::string& name) const {
  if (!present()) return std::nullopt;
  int fd = openRetried(fd_.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    int code = errno;
    if (code == ENOENT) return std::nullopt;
    if (code == ELOOP) unexpectedType(pathOf(name));
    throw PosixError(code, "open " + pathOf(name));
  }
  OpenFile file{files::Descriptor(fd), {}};
  struct stat st;
  if (::fstat(fd, &st) != 0) throw PosixError(errno, "status " + pathOf(name));
  file.state = fromStatus(st);
  if (file.state.type != files::FileType::Regular) unexpectedType(pathOf(name));
  return file;
}

size_t readAt(int fd, char* buffer, size_t size, int64_t offset, const std::string& context) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw PosixError(errno, "read " + context);
  }
}

}  // namespace tavix::CapturedEvents
