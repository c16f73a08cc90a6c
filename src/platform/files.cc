#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <pthread.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/fault_injection.h"

namespace tavix::files {
namespace {

// True, with errno set, when the active fault plan fails this call.
bool injected(Call call) {
  int fault = plannedFault(call);
  if (fault <= 0) return false;
  errno = fault;
  return true;
}

// The number of bytes a read or write asks for: fewer when the plan wants a
// short count. Nothing when the plan fails the call (errno set).
std::optional<size_t> plannedCount(Call call, size_t count) {
  int fault = plannedFault(call);
  if (fault > 0) {
    errno = fault;
    return std::nullopt;
  }
  if (fault == kShortCount && count > 1) return count / 2;
  return count;
}

int statusOf(const char* path, struct stat* st, bool followLink) {
  if (injected(Call::Status)) return -1;
  return followLink ? ::stat(path, st) : ::lstat(path, st);
}

[[noreturn]] void fail(const char* what, const ErrorPath& path, int code = errno) {
  throw PosixError(code != 0 ? code : EIO, std::string(what) + " " + path.text());
}

int retryOpen(const char* path, int flags, mode_t mode = 0) {
  if (injected(Call::Open)) return -1;
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int retryOpenAt(int dirfd, const char* name, int flags, mode_t mode = 0) {
  if (injected(Call::Open)) return -1;
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Attributes fromStat(const struct stat& st) {
  Attributes a;
  if (S_ISREG(st.st_mode)) {
    a.type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    a.type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    a.type = FileType::Symlink;
  } else {
    a.type = FileType::Other;
  }
  a.size = static_cast<int64_t>(st.st_size);
  a.permissions = st.st_mode & 07777;
  a.owner = st.st_uid;
  a.links = static_cast<uint64_t>(st.st_nlink);
  a.modified = modificationSeconds(st);
  a.device = st.st_dev;
  a.inode = st.st_ino;
  return a;
}

// A folder's identity, to tell the folder reached by ".." from another one.
struct FolderIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderIdentity&) const = default;
};

bool identityOf(int fd, FolderIdentity& out) {
  struct stat st;
  if (injected(Call::Status) || ::fstat(fd, &st) != 0) return false;
  out = {st.st_dev, st.st_ino};
  return true;
}

// Reads a folder's entries from its descriptor, from the start, through a
// fixed buffer: the walk below holds one of these, whatever the depth.
class EntryReader {
 public:
  explicit EntryReader(int fd) : fd_(fd) {}
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;
#ifdef __linux__
  // The next name ("." and ".." included), nothing at the end; false with
  // errno set when the read fails.
  bool next(const char*& name) {
    while (offset_ >= filled_) {
      std::optional<size_t> count = plannedCount(Call::Read, sizeof buffer_);
      ssize_t n = count ? ::getdents64(fd_, buffer_, *count) : -1;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) {
        name = nullptr;
        return true;
      }
      filled_ = static_cast<size_t>(n);
      offset_ = 0;
    }
    const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_ + offset_);
    offset_ += entry->d_reclen;
    name = entry->d_name;
    return true;
  }

 private:
  int fd_;
  alignas(struct dirent64) char buffer_[8192];
  size_t offset_ = 0, filled_ = 0;
#else
  ~EntryReader() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  bool next(const char*& name) {
    if (dir_ == nullptr && !open()) return false;
    errno = 0;
    dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0) return false;
      name = nullptr;
      return true;
    }
    name = entry->d_name;
    return true;
  }

 private:
  // The stream reads a descriptor of its own, closed with it.
  bool open() {
    if (injected(Call::Read)) return false;
    int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return false;
    dir_ = ::fdopendir(copy);
    if (dir_ == nullptr) {
      const int code = errno;
      ::close(copy);
      errno = code;
      return false;
    }
    return true;
  }
  int fd_;
  DIR* dir_ = nullptr;
#endif
};

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int removeEntry(int dirfd, const char* name, int flags) {
  if (injected(Call::Remove)) return -1;
  return ::unlinkat(dirfd, name, flags);
}

// Removes `name` inside the folder `dirfd` (AT_FDCWD for a path) and, for a
// folder, everything in it; `shownPath` names it in the error. Stops at the
// first failure and throws it; what was removed before stays removed.
//
// The walk holds one folder open at a time and never follows a link: it
// removes what it can of the folder it is in, goes down into the first
// sub-folder that is not empty, and comes back up through "..", checked to be
// the very folder it came from (a folder moved meanwhile ends the walk rather
// than lead it outside), then reads that folder again from its start. What it
// keeps per level is that folder's identity, never a name or a path, and
// every descriptor is owned by an object that closes it, however the walk ends.
void removeTree(int dirfd, const char* name, const ErrorPath& shownPath) {
  if (removeEntry(dirfd, name, 0) == 0) return;
  if (errno != EISDIR && errno != EPERM) fail("remove", shownPath);
  if (removeEntry(dirfd, name, AT_REMOVEDIR) == 0) return;
  if (errno != ENOTEMPTY && errno != EEXIST) fail("remove", shownPath);

  Descriptor current(retryOpenAt(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!current.valid()) fail("open", shownPath);
  FolderIdentity top;
  if (!identityOf(current.get(), top)) fail("attributes of", shownPath);
  std::vector<FolderIdentity> above;  // the folders above `current`, up to the top
  for (;;) {
    Descriptor below;
    {
      EntryReader reader(current.get());
      const char* entry = nullptr;
      for (;;) {
        if (!reader.next(entry)) fail("list", shownPath);
        if (entry == nullptr) break;
        if (isDotOrDotDot(entry)) continue;
        if (removeEntry(current.get(), entry, 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) fail("remove", shownPath);
        if (removeEntry(current.get(), entry, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        if (errno != ENOTEMPTY && errno != EEXIST) fail("remove", shownPath);
        below = Descriptor(retryOpenAt(current.get(), entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        if (!below.valid()) fail("open", shownPath);
        break;
      }
    }
    if (below.valid()) {
      FolderIdentity here;
      if (!identityOf(current.get(), here)) fail("attributes of", shownPath);
      above.push_back(here);
      current = std::move(below);
      continue;
    }
    if (above.empty()) break;
    // Emptied: back up to the folder above, which removes it when it reads
    // its entries again.
    Descriptor up(retryOpenAt(current.get(), "..", O_RDONLY | O_DIRECTORY));
    if (!up.valid()) fail("open", shownPath);
    FolderIdentity reached;
    if (!identityOf(up.get(), reached)) fail("attributes of", shownPath);
    if (!(reached == above.back())) fail("remove", shownPath, ESTALE);
    above.pop_back();
    current = std::move(up);
  }
  current.reset();
  // The top is empty now; it is removed only if `name` is still that folder.
  struct stat st;
  if (injected(Call::Status) || ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail("attributes of", shownPath);
  if (!(FolderIdentity{st.st_dev, st.st_ino} == top)) fail("remove", shownPath, ESTALE);
  if (removeEntry(dirfd, name, AT_REMOVEDIR) != 0) fail("remove", shownPath);
}

// Temporary names only have to differ from every other writer's in the same
// folder (and the exclusive create refuses a clash anyway), so they come from
// a generator seeded once per process (and again in a forked child), in the
// random-UUID text form. A name then costs no system call.
class TemporaryNames {
 public:
  TemporaryNames() {
    seed();
    pthread_atfork(nullptr, nullptr, [] { instance().seed(); });
  }
  static TemporaryNames& instance() {
    static TemporaryNames names;
    return names;
  }
  // Writes the 36 characters of the next name into `text`.
  void next(char* text) {
    uint64_t high = generator_(), low = generator_();
    // Version 4 (random) and the RFC 4122 variant, as a random UUID has.
    high = (high & ~uint64_t{0xF000}) | 0x4000;
    low = (low & ~(uint64_t{0xC} << 60)) | (uint64_t{0x8} << 60);
    static const char hex[] = "0123456789ABCDEF";
    int out = 0;
    for (int i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) text[out++] = '-';
      const unsigned byte = static_cast<unsigned>(((i < 8 ? high : low) >> (56 - 8 * (i % 8))) & 0xFF);
      text[out++] = hex[byte >> 4];
      text[out++] = hex[byte & 0xF];
    }
  }

 private:
  void seed() {
    std::random_device device;
    std::seed_seq sequence{device(), device(), device(), device(), static_cast<unsigned>(::getpid())};
    generator_.seed(sequence);
  }
  std::mt19937_64 generator_;
};

constexpr size_t kUUIDLength = 36;

// Writes an upper-case UUID's 36 characters into `text`.
void upperCaseUUID(char* text) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  TemporaryNames::instance().next(text);
}

std::string upperCaseUUID() {
  char text[kUUIDLength];
  upperCaseUUID(text);
  return std::string(text, kUUIDLength);
}

// The name of a temporary file for `name` ("." + name + "." + upper-case
// UUID), made in place for any name a folder can hold; a longer one, which
// no folder takes, goes to the heap and fails where it is used.
class TemporaryName {
 public:
  explicit TemporaryName(std::string_view name) {
    const size_t size = 1 + name.size() + 1 + kUUIDLength;
    char* out = text_;
    if (size >= sizeof text_) {
      long_.resize(size);
      out = long_.data();
    }
    out[0] = '.';
    std::memcpy(out + 1, name.data(), name.size());
    out[1 + name.size()] = '.';
    upperCaseUUID(out + 2 + name.size());
    out[size] = '\0';
    name_ = out;
  }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  const char* c_str() const { return name_; }

 private:
  char text_[NAME_MAX + 1];
  std::string long_;
  const char* name_;
};

// Sets the permission bits of `name` inside `dirfd` (AT_FDCWD for a path)
// without ever following a symbolic link there.
void setPermissionsAt(int dirfd, const std::string& name, const std::string& shownPath, mode_t mode) {
#if defined(__linux__) && defined(O_PATH)
  // The item is opened for its identity only (O_PATH), which needs no read
  // permission: a folder the owner cannot list (mode 0300) is restored too.
  // With O_NOFOLLOW a link there is opened itself, and refused. The change
  // goes through the descriptor's /proc entry, which names exactly the item
  // opened, whatever is put at the path meanwhile.
  {
    Descriptor fd(retryOpenAt(dirfd, name.c_str(), O_PATH | O_NOFOLLOW));
    if (!fd.valid()) fail("open", shownPath);
    struct stat st;
    if (injected(Call::Status) || ::fstat(fd.get(), &st) != 0) fail("attributes of", shownPath);
    if (S_ISLNK(st.st_mode)) fail("change permissions of", shownPath, ELOOP);
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd.get());
    if (injected(Call::Permissions)) fail("change permissions of", shownPath);
    if (::chmod(self, mode) == 0) return;
    // Without /proc mounted, the item is changed through a descriptor opened for reading.
    if (errno != ENOENT) fail("change permissions of", shownPath);
  }
#endif
  // O_NONBLOCK so that a FIFO put in place of the item cannot make the open wait.
  Descriptor fd(retryOpenAt(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) fail("open", shownPath);
  if (injected(Call::Permissions) || ::fchmod(fd.get(), mode) != 0) fail("change permissions of", shownPath);
}

// Whether the process's file-creation mask leaves `mode` as it is; then a new
// file needs no permission change after its creation. The mask is read once:
// nothing in the program changes it.
bool creationMaskKeeps(mode_t mode) {
  static const mode_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return (mode & ~mask) == mode;
}

}  // namespace

double modificationSeconds(const struct stat& status) {
  const timespec modified = modificationTime(status);
  return static_cast<double>(modified.tv_sec) - clock::kReferenceOffset + static_cast<double>(modified.tv_nsec) / 1e9;
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Descriptor::reset() {
  // No retry on EINTR: on Linux the descriptor is released whatever close answers.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The effective user id as last read; -1 when it is to be read again.
static std::atomic<int64_t> knownUser{-1};

uid_t effectiveUser() {
  // Asked of every item the store touches, so read once: nothing in this
  // program changes its user, but a forked child may before it uses files,
  // and reads it afresh.
  int64_t user = knownUser.load(std::memory_order_relaxed);
  if (user < 0) {
    static const int registered = pthread_atfork(nullptr, nullptr, [] { knownUser.store(-1); });
    (void)registered;
    user = ::geteuid();
    knownUser.store(user, std::memory_order_relaxed);
  }
  return static_cast<uid_t>(user);
}

std::optional<Attributes> linkAttributes(const std::string& path) {
  struct stat st;
  if (statusOf(path.c_str(), &st, false) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("attributes of", path);
  }
  return fromStat(st);
}

Attributes requireLinkAttributes(const std::string& path) {
  struct stat st;
  if (statusOf(path.c_str(), &st, false) != 0) fail("attributes of", path);
  return fromStat(st);
}

void createDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) throw PosixError(ENOENT, "create folder (empty path)");
  // Walk the components from the top, creating what is missing.
  size_t position = path.find_first_not_of('/');
  while (true) {
    size_t end = path.find('/', position);
    std::string prefix = path.substr(0, end == std::string::npos ? path.size() : end);
    if (!prefix.empty() && prefix != "/") {
      if (injected(Call::MakeFolder) || ::mkdir(prefix.c_str(), mode) != 0) {
        int code = errno;
        struct stat st;
        if (code != EEXIST) fail("create folder", prefix, code);
        if (statusOf(prefix.c_str(), &st, true) != 0) fail("create folder", prefix, code);
        if (!S_ISDIR(st.st_mode)) fail("create folder", prefix, ENOTDIR);
      } else if (!creationMaskKeeps(mode)) {
        // The mask took some of the mode's bits (0277 would leave 0500, a
        // folder nobody could create anything in): give the folder just
        // made its whole mode.
        setPermissionsAt(AT_FDCWD, prefix, prefix, mode);
      }
    }
    if (end == std::string::npos) break;
    position = path.find_first_not_of('/', end);
    if (position == std::string::npos) break;
  }
}

void setPermissionsNoFollow(const std::string& path, mode_t mode) { setPermissionsAt(AT_FDCWD, path, path, mode); }

void removeAll(const std::string& path) { removeTree(AT_FDCWD, path.c_str(), path); }

// Lists the folder open at `fd` from its current position, then closes `fd`.
static std::vector<DirectoryEntry> listAndClose(int fd, const std::string& path, bool withModificationTimes) {
  std::vector<DirectoryEntry> entries;
  // A time that cannot be read fails the listing, as a failed read of the
  // folder does: a caller that decides by age must not take it for any age.
  // An entry gone since it was listed is left out.
  int statusCode = 0;
  std::string statusName;
  auto add = [&](const char* name) {
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) return;
    DirectoryEntry item{name, std::nullopt};
    if (withModificationTimes) {
      struct stat st;
      if (injected(Call::Status) || ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT && statusCode == 0) {
          statusCode = errno;
          statusName = name;
        }
        return;
      }
      item.modified = modificationSeconds(st);
    }
    entries.push_back(std::move(item));
  };
  int code = 0;
#ifdef __linux__
  // The entries are read straight from the descriptor: opendir would add a
  // stat and two fcntl calls and a heap buffer to every listing.
  alignas(struct dirent64) char buffer[16384];
  for (;;) {
    std::optional<size_t> count = plannedCount(Call::Read, sizeof buffer);
    ssize_t n = count ? ::getdents64(fd, buffer, *count) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      code = n < 0 ? errno : 0;
      break;
    }
    for (ssize_t offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      add(entry->d_name);
    }
  }
  ::close(fd);
#else
  DIR* dir = injected(Call::Read) ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    code = errno;
    ::close(fd);
    fail("list", path, code);
  }
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    add(entry->d_name);
    errno = 0;
  }
  code = errno;
  ::closedir(dir);
#endif
  if (code != 0) fail("list", path, code);
  if (statusCode != 0) fail("attributes of", path + "/" + statusName, statusCode);
  return entries;
}

std::vector<DirectoryEntry> listDirectory(const std::string& path, bool withModificationTimes) {
  int fd = retryOpen(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) fail("open folder", path);
  return listAndClose(fd, path, withModificationTimes);
}

Attributes descriptorAttributes(int fd, const ErrorPath& context) {
  struct stat st;
  if (injected(Call::Status) || ::fstat(fd, &st) != 0) fail("attributes of", context);
  return fromStat(st);
}

int64_t descriptorSize(int fd, const ErrorPath& context) {
  struct stat st;
  if (injected(Call::Status) || ::fstat(fd, &st) != 0) fail("attributes of", context);
  return static_cast<int64_t>(st.st_size);
}

Descriptor openForReading(const std::string& path) {
  Descriptor fd(retryOpen(path.c_str(), O_RDONLY | O_NOFOLLOW));
  if (!fd.valid()) fail("open", path);
  return fd;
}

int lockExclusive(int fd) {
  if (injected(Call::Lock)) return errno;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno != 0 ? errno : EIO;
  }
  return 0;
}

void unlock(int fd) {
  while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
  }
}

void writeAll(int fd, std::string_view bytes, const ErrorPath& context) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    std::optional<size_t> count = plannedCount(Call::Write, left);
    ssize_t n = count ? ::write(fd, data, *count) : -1;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor (a pipe handed over so) that is full:
        // wait until it takes more.
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      fail("write", context);
    }
    if (n == 0) fail("write", context, EIO);
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void truncateTo(int fd, int64_t size, const ErrorPath& context) {
  int result;
  if (injected(Call::Truncate)) {
    result = -1;
  } else {
    do {
      result = ::ftruncate(fd, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
  }
  if (result != 0) fail("truncate", context);
}

std::optional<char> byteAt(int fd, int64_t offset, const ErrorPath& context) {
  char c;
  ssize_t n;
  if (injected(Call::Read)) {
    n = -1;
  } else {
    do {
      n = ::pread(fd, &c, 1, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) fail("read", context);
  if (n == 0) return std::nullopt;
  return c;
}

size_t readAt(int fd, char* buffer, size_t size, int64_t offset, const ErrorPath& context) {
  for (;;) {
    std::optional<size_t> count = plannedCount(Call::Read, size);
    ssize_t n = count ? ::pread(fd, buffer, *count, static_cast<off_t>(offset)) : -1;
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) fail("read", context);
  }
}

ssize_t readSome(int fd, char* buffer, size_t size) {
  std::optional<size_t> count = plannedCount(Call::Read, size);
  return count ? ::read(fd, buffer, *count) : -1;
}

int waitForEvents(struct pollfd* descriptors, size_t count, int milliseconds) {
  if (injected(Call::Poll)) return -1;
  return ::poll(descriptors, static_cast<nfds_t>(count), milliseconds);
}

bool readableNow(int fd) {
  if (injected(Call::Poll)) return false;
  pollfd ready{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&ready, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

std::string readToEnd(int fd, size_t limit, size_t sizeHint, const ErrorPath& context) {
  std::string out;
  readToEnd(fd, limit, sizeHint, context, out);
  return out;
}

void readToEnd(int fd, size_t limit, size_t sizeHint, const ErrorPath& context, std::string& out) {
  // One byte more than the hint, so that a file of the expected size ends
  // with a read that answers 0 rather than with a resize.
  out.resize(std::min(limit, sizeHint + 1));
  size_t used = 0;
  while (used < limit) {
    if (used == out.size()) out.resize(std::min(limit, std::max<size_t>(4096, out.size() * 2)));
    std::optional<size_t> count = plannedCount(Call::Read, out.size() - used);
    ssize_t n = count ? ::read(fd, out.data() + used, *count) : -1;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", context);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    // A regular file answers less than asked only at its end: no need to
    // ask again just to be told so, once the size it had is read. (A read
    // cut short before that, by a signal or a network file system, is
    // continued.)
    if (used < out.size() && used >= sizeHint) break;
  }
  out.resize(used);
}

std::string readFile(const std::string& path) {
  Descriptor fd(retryOpen(path.c_str(), O_RDONLY));
  if (!fd.valid()) fail("open", path);
  struct stat st;
  size_t hint = (!injected(Call::Status) && ::fstat(fd.get(), &st) == 0 && st.st_size > 0)
                    ? static_cast<size_t>(st.st_size)
                    : 4096;
  return readToEnd(fd.get(), SIZE_MAX - 1, hint, path);
}

// Renames `from` (in `fromFd`) to `to` (in `toFd`); without `replace` an
// item already at `to` fails it with EEXIST and stays as it was. False with
// errno set on failure.
static bool renameInto(int fromFd, const char* from, int toFd, const char* to, bool replace) {
  if (replace) return ::renameat(fromFd, from, toFd, to) == 0;
#ifdef __linux__
  if (::renameat2(fromFd, from, toFd, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // Without a rename that never replaces: a second name, then the first one
  // removed.
  if (::linkat(fromFd, from, toFd, to, 0) != 0) return false;
  ::unlinkat(fromFd, from, 0);
  return true;
}

// The one atomic replace. Makes `temporary` in the folder `temporaryFd`
// (new, owner-only whatever the file-creation mask), fills it by `produce`,
// closes it and renames it to `target` in `dirfd` (the same folder, or
// another of the same file system; AT_FDCWD for paths). `shown` names the
// target in errors. With `replace` false the rename never replaces anything:
// an item already there fails it with PosixError EEXIST. On any failure the
// temporary file is removed. Failures are FileWriteError, or with
// `posixErrors` the PosixError of the call that failed.
using Producer = std::function<void(const std::function<void(std::string_view)>&)>;
static void replaceWhole(int temporaryFd, const char* temporary, int dirfd, const char* target, const ErrorPath& shown,
                         bool replace, bool posixErrors, const Producer& produce) {
  Descriptor fd(retryOpenAt(temporaryFd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    if (posixErrors) throw PosixError(errno, shown.text());
    throw FileWriteError(shown.text());
  }
  const auto removeTemporary = [&] {
    fd.reset();
    ::unlinkat(temporaryFd, temporary, 0);
  };
  try {
    // The creation mode passed through the umask; make it exactly owner-only
    // if the mask took any of its bits.
    if (!creationMaskKeeps(0600) && (injected(Call::Permissions) || ::fchmod(fd.get(), 0600) != 0)) {
      throw PosixError(errno, shown.text());
    }
    produce([&](std::string_view bytes) { writeAll(fd.get(), bytes, shown); });
    if (injected(Call::Close)) throw PosixError(EIO, shown.text());
    if (::close(fd.release()) != 0 && errno != EINTR) throw PosixError(errno, shown.text());
    if (injected(Call::Rename) || !renameInto(temporaryFd, temporary, dirfd, target, replace)) {
      if (!replace && errno == EEXIST) throw PosixError(EEXIST, "create " + shown.text());
      throw PosixError(errno, shown.text());
    }
  } catch (const PosixError& error) {
    removeTemporary();
    if (posixErrors || (!replace && error.code() == EEXIST)) throw;
    throw FileWriteError(shown.text());
  } catch (...) {
    removeTemporary();
    throw;
  }
}

static void atomicWriteAt(int dirfd, const std::string& name, const ErrorPath& path, std::string_view bytes,
                          int temporaryFd, bool replace = true) {
  const TemporaryName temporary(name);
  replaceWhole(temporaryFd, temporary.c_str(), dirfd, name.c_str(), path, replace, /*posixErrors=*/false,
               [&](const auto& write) { write(bytes); });
}

// A path's temporary file: beside it, named as TemporaryName names it.
static std::string temporaryPathFor(const std::string& path) {
  return parentPath(path) + "/." + fileName(path) + "." + upperCaseUUID();
}

void atomicWritePrivate(const std::string& path, std::string_view bytes) {
  const std::string temporary = temporaryPathFor(path);
  replaceWhole(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), path, /*replace=*/true, /*posixErrors=*/false,
               [&](const auto& write) { write(bytes); });
}

void atomicWritePrivateStreamed(const std::string& path, const Producer& produce) {
  const std::string temporary = temporaryPathFor(path);
  replaceWhole(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), path, /*replace=*/true, /*posixErrors=*/true,
               produce);
}

void writeOutputFile(const std::string& path,
                     const std::function<void(const std::function<void(std::string_view)>&)>& produce) {
  struct stat st;
  if (statusOf(path.c_str(), &st, /*followLink=*/false) != 0) {
    if (errno != ENOENT) fail("look at", path);
    atomicWritePrivateStreamed(path, produce);
    return;
  }
  // A folder goes the atomic way too, whose rename then refuses it.
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    atomicWritePrivateStreamed(path, produce);
    return;
  }
  // Not retried on EINTR: only a stop signal's handler interrupts the wait
  // for a pipe's reader, and the caller is to see it.
  int opened = injected(Call::Open) ? -1 : ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) fail("open", path);
  Descriptor fd(opened);
  Attributes reached = descriptorAttributes(fd.get(), path);
  int64_t written = 0;
  produce([&](std::string_view bytes) {
    writeAll(fd.get(), bytes, path);
    written += static_cast<int64_t>(bytes.size());
  });
  if (reached.type == FileType::Regular) truncateTo(fd.get(), written, path);
  if (::close(fd.release()) != 0 && errno != EINTR) fail("close", path);
}

// --- Directory ---------------------------------------------------------------

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

}  // namespace

Directory Directory::open(const std::string& path) {
  Descriptor fd(retryOpen(path.c_str(), kFolderFlags));
  if (!fd.valid()) fail("open folder", path);
  return Directory(std::move(fd), path);
}

Directory Directory::openIfPresent(const std::string& path) {
  Descriptor fd(retryOpen(path.c_str(), kFolderFlags));
  if (!fd.valid()) {
    if (errno == ENOENT) return Directory(Descriptor(), path);
    fail("open folder", path);
  }
  return Directory(std::move(fd), path);
}

Directory Directory::openIfPresentNamedBy(const std::string& keptPath) {
  Descriptor fd(retryOpen(keptPath.c_str(), kFolderFlags));
  if (!fd.valid() && errno != ENOENT) fail("open folder", keptPath);
  return Directory(std::move(fd), &keptPath);
}

std::string Directory::pathOf(std::string_view name) const { return ErrorPath(path(), name).text(); }

std::string ErrorPath::text() const {
  if (!joined_) return std::string(folder_);
  std::string out;
  out.reserve(folder_.size() + 1 + name_.size());
  out += folder_;
  out += '/';
  out += name_;
  return out;
}

int Directory::at() const {
  if (!fd_.valid()) errno = ENOENT;
  return fd_.get();
}

Directory Directory::openDirectory(const std::string& name) const {
  int dirfd = at();
  Descriptor fd(dirfd < 0 ? -1 : retryOpenAt(dirfd, name.c_str(), kFolderFlags));
  if (!fd.valid()) fail("open folder", errorPathOf(name));
  return Directory(std::move(fd), pathOf(name));
}

Directory Directory::openDirectoryIfPresent(const std::string& name) const {
  int dirfd = at();
  Descriptor fd(dirfd < 0 ? -1 : retryOpenAt(dirfd, name.c_str(), kFolderFlags));
  if (!fd.valid()) {
    if (errno == ENOENT) return Directory(Descriptor(), pathOf(name));
    fail("open folder", errorPathOf(name));
  }
  return Directory(std::move(fd), pathOf(name));
}

Directory Directory::openDirectoryIfPresentNamedBy(const std::string& name, const std::string& keptPath) const {
  int dirfd = at();
  Descriptor fd(dirfd < 0 ? -1 : retryOpenAt(dirfd, name.c_str(), kFolderFlags));
  if (!fd.valid() && errno != ENOENT) fail("open folder", errorPathOf(name));
  return Directory(std::move(fd), &keptPath);
}

bool Directory::makeDirectory(const std::string& name, mode_t mode) const {
  int dirfd = at();
  if (dirfd < 0 || injected(Call::MakeFolder) || ::mkdirat(dirfd, name.c_str(), mode) != 0) {
    if (errno == EEXIST) return false;
    fail("create folder", errorPathOf(name));
  }
  if (!creationMaskKeeps(mode)) setPermissionsAt(dirfd, name, pathOf(name), mode);
  return true;
}

Attributes Directory::attributes() const {
  struct stat st;
  int fd = at();
  if (fd < 0 || injected(Call::Status) || ::fstat(fd, &st) != 0) fail("attributes of", path());
  return fromStat(st);
}

std::optional<Attributes> Directory::attributes(const std::string& name) const {
  struct stat st;
  int dirfd = at();
  if (dirfd < 0 || injected(Call::Status) || ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("attributes of", errorPathOf(name));
  }
  return fromStat(st);
}

bool Directory::exists(const std::string& name) const {
  struct stat st;
  int dirfd = at();
  return dirfd >= 0 && !injected(Call::Status) && ::fstatat(dirfd, name.c_str(), &st, 0) == 0;
}

void Directory::setPermissions(mode_t mode) const {
  int fd = at();
  if (fd < 0 || injected(Call::Permissions) || ::fchmod(fd, mode) != 0) fail("change permissions of", path());
}

void Directory::setPermissions(const std::string& name, mode_t mode) const {
  int dirfd = at();
  if (dirfd < 0) fail("change permissions of", errorPathOf(name));
  setPermissionsAt(dirfd, name, pathOf(name), mode);
}

Descriptor Directory::openForReading(const std::string& name) const {
  int dirfd = at();
  Descriptor fd(dirfd < 0 ? -1 : retryOpenAt(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd.valid()) fail("open", errorPathOf(name));
  return fd;
}

Descriptor Directory::openForAppend(const std::string& name) const {
  int dirfd = at();
  Descriptor fd(dirfd < 0 ? -1 : retryOpenAt(dirfd, name.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW));
  if (!fd.valid()) fail("open", errorPathOf(name));
  return fd;
}

Descriptor Directory::createExclusive(const std::string& name, mode_t mode) const {
  int dirfd = at();
  Descriptor fd(dirfd < 0 ? -1
                          : retryOpenAt(dirfd, name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
  if (!fd.valid()) fail("create", errorPathOf(name));
  // The creation mode passed through the umask; set it exactly if the mask
  // took any of its bits.
  if (!creationMaskKeeps(mode) && (injected(Call::Permissions) || ::fchmod(fd.get(), mode) != 0)) {
    fail("change permissions of", errorPathOf(name));
  }
  return fd;
}

Descriptor Directory::openLockFile(const std::string& name) const {
  constexpr mode_t kMode = 0600;
  int dirfd = at();
  Descriptor fd(dirfd < 0 ? -1 : retryOpenAt(dirfd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, kMode));
  if (!fd.valid() && (errno == EACCES || errno == EPERM)) {
    // A lock file its owner may not read and write (another process's
    // narrow file-creation mask made it so): restore it, then open it again.
    const int code = errno;
    try {
      setPermissionsAt(dirfd, name, pathOf(name), kMode);
    } catch (const PosixError&) {
      fail("open", errorPathOf(name), code);
    }
    fd = Descriptor(retryOpenAt(dirfd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, kMode));
  }
  if (!fd.valid()) fail("open", errorPathOf(name));
  // Under a mask that takes some of the mode's bits, the file may have just
  // been made without them: the owner gets read and write again. (Under any
  // other mask a lock file without them was found so, and its owner's open
  // failed and restored it above; the superuser's open needs no bits.)
  if (!creationMaskKeeps(kMode)) {
    struct stat st;
    if (injected(Call::Status) || ::fstat(fd.get(), &st) != 0) fail("attributes of", errorPathOf(name));
    if ((st.st_mode & 07777) != kMode && S_ISREG(st.st_mode)) {
      if (injected(Call::Permissions) || ::fchmod(fd.get(), kMode) != 0) fail("change permissions of", errorPathOf(name));
    }
  }
  return fd;
}

void Directory::removeFile(const std::string& name) const {
  int dirfd = at();
  if (dirfd < 0 || injected(Call::Remove) || ::unlinkat(dirfd, name.c_str(), 0) != 0) fail("remove", errorPathOf(name));
}

void Directory::removeAll(const std::string& name) const {
  int dirfd = at();
  if (dirfd < 0) fail("remove", errorPathOf(name));
  removeTree(dirfd, name.c_str(), errorPathOf(name));
}

std::vector<DirectoryEntry> Directory::list(bool withModificationTimes) const {
  // A descriptor of its own ("." is the folder itself, never a link), so the
  // listing starts at the first entry however often the folder was listed.
  int dirfd = at();
  int fd = dirfd < 0 ? -1 : retryOpenAt(dirfd, ".", kFolderFlags);
  if (fd < 0) fail("open folder", path());
  return listAndClose(fd, path(), withModificationTimes);
}

void Directory::visitEntries(void (*visit)(void* context, const char* name), void* context) const {
  int fd = at();
  if (fd < 0) fail("list", path());
  EntryReader reader(fd);
  for (const char* name = nullptr;;) {
    if (!reader.next(name)) fail("list", path());
    if (name == nullptr) return;
    if (!isDotOrDotDot(name)) visit(context, name);
  }
}

void Directory::atomicWritePrivate(const std::string& name, std::string_view bytes) const {
  int dirfd = at();
  if (dirfd < 0) throw FileWriteError(pathOf(name));
  atomicWriteAt(dirfd, name, errorPathOf(name), bytes, dirfd);
}

void Directory::atomicWritePrivate(const std::string& name, std::string_view bytes,
                                   const Directory& temporaryFolder) const {
  int dirfd = at();
  int temporaryFd = temporaryFolder.at();
  if (dirfd < 0 || temporaryFd < 0) throw FileWriteError(pathOf(name));
  atomicWriteAt(dirfd, name, errorPathOf(name), bytes, temporaryFd);
}

void Directory::createWhole(const std::string& name, std::string_view bytes, const Directory& temporaryFolder) const {
  int dirfd = at();
  int temporaryFd = temporaryFolder.at();
  if (dirfd < 0 || temporaryFd < 0) throw FileWriteError(pathOf(name));
  atomicWriteAt(dirfd, name, errorPathOf(name), bytes, temporaryFd, /*replace=*/false);
}

bool isTemporaryName(std::string_view name) {
  // "." + target name + "." + 36 characters: 8-4-4-4-12 upper-case hex digits.
  constexpr size_t kUUID = 36;
  if (name.size() < 1 + 1 + 1 + kUUID || name.front() != '.') return false;
  const std::string_view uuid = name.substr(name.size() - kUUID);
  if (name[name.size() - kUUID - 1] != '.') return false;
  for (size_t i = 0; i < kUUID; ++i) {
    const char c = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  // The target's own name: not empty, and not hidden itself.
  return name.size() > 1 + 1 + kUUID && name[1] != '.';
}

std::string fileName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? std::string() : "/";
  size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

std::string parentPath(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  size_t parentEnd = path.find_last_not_of('/', slash);
  if (parentEnd == std::string::npos) return "/";
  return path.substr(0, parentEnd + 1);
}

}  // namespace tavix::files
