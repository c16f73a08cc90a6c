#pragma once
// Every system call the program makes on files, in one place.
//
// All descriptors are opened with O_CLOEXEC, so none survives an execv of a
// newer executable; interrupted calls (EINTR) are retried and short writes
// continued. Failures throw PosixError carrying errno, except where a function
// says otherwise.

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavix::files {

// A file's modification time from its status, at full precision (the field
// is named differently on Apple systems).
inline timespec modificationTime(const struct stat& status) {
#ifdef __APPLE__
  return status.st_mtimespec;
#else
  return status.st_mtim;
#endif
}

// The same, as seconds since 2001-01-01T00:00:00Z.
double modificationSeconds(const struct stat& status);

// The path an error message names: a whole path, or a folder's path and the
// name of an item in it, joined only when an error is thrown, so that a call
// that succeeds builds no path. It refers to the texts it is given, which
// must outlive it (a call's arguments do).
class ErrorPath {
 public:
  ErrorPath(const std::string& path) : folder_(path) {}
  ErrorPath(const char* path) : folder_(path) {}
  ErrorPath(std::string_view folder, std::string_view name) : folder_(folder), name_(name), joined_(true) {}

  // The path: the folder's path, "/" and the name, or the whole path.
  std::string text() const;

 private:
  std::string_view folder_, name_;
  bool joined_ = false;
};


// An open descriptor, closed when the object goes away (a failing close is
// ignored: nothing this program does depends on it).
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

enum class FileType { Regular, Directory, Symlink, Other };

// What lstat(2) says about an item; a final symbolic link is not followed.
struct Attributes {
  FileType type = FileType::Other;
  int64_t size = 0;
  mode_t permissions = 0;  // the permission bits (st_mode & 07777)
  uid_t owner = 0;         // the owner's user id
  uint64_t links = 1;      // the number of names the item has (st_nlink)
  double modified = 0;     // content modification time, seconds since 2001-01-01T00:00:00Z
  // The item's identity: tells a file removed and made anew under the same
  // name from the one that was there before.
  dev_t device = 0;
  ino_t inode = 0;
};

// The process's effective user id: the owner of everything it makes.
uid_t effectiveUser();

// The item's own attributes. Nothing when nothing is there (ENOENT, or a
// folder on the way that is not a folder); any other failure throws.
std::optional<Attributes> linkAttributes(const std::string& path);
// The same, but a missing item is an error too.
Attributes requireLinkAttributes(const std::string& path);

// Creates the folder and any missing parents with exactly the given mode,
// whatever the file-creation mask. Folders that already exist (following
// links) are accepted unchanged.
void createDirectories(const std::string& path, mode_t mode);

// Sets the permission bits of the item at the path without ever following a
// symbolic link there: the item is opened with O_NOFOLLOW and changed through
// its descriptor, which needs no read permission on it. A symbolic link fails
// with ELOOP.
void setPermissionsNoFollow(const std::string& path, mode_t mode);

// Removes the item and, for a folder, everything inside it, walking by
// descriptor (see Directory::removeAll); symbolic links are removed
// themselves, never followed. The first failure ends the removal and is thrown.
void removeAll(const std::string& path);

struct DirectoryEntry {
  std::string name;
  // Content modification time of the entry itself (not following a link),
  // seconds since 2001-01-01T00:00:00Z; nothing when it was not asked for.
  std::optional<double> modified;
};

// The entries of a folder, one level deep, hidden ones included, "." and ".."
// left out, in the order the file system returns them. With modification
// times, an entry whose time cannot be read fails the listing (one gone
// since it was listed is left out).
std::vector<DirectoryEntry> listDirectory(const std::string& path, bool withModificationTimes);

// The attributes of the open item (fstat).
Attributes descriptorAttributes(int fd, const ErrorPath& context);

// The size of the open file (fstat).
int64_t descriptorSize(int fd, const ErrorPath& context);

// Opens an existing file for reading, O_RDONLY|O_NOFOLLOW|O_CLOEXEC.
Descriptor openForReading(const std::string& path);

// flock(2) LOCK_EX, waiting as long as it takes (EINTR retried). Answers 0 or errno.
int lockExclusive(int fd);
// flock(2) LOCK_UN; a failure is ignored (closing the descriptor releases it anyway).
void unlock(int fd);

// Writes every byte (short writes continued, EINTR retried; on a
// non-blocking descriptor that is full, waits until it takes more).
void writeAll(int fd, std::string_view bytes, const ErrorPath& context);

// Cuts the open file back to `size` bytes (ftruncate).
void truncateTo(int fd, int64_t size, const ErrorPath& context);

// The byte at `offset`, read with pread(2); nothing at the end of the file.
std::optional<char> byteAt(int fd, int64_t offset, const ErrorPath& context);

// Up to `size` bytes from `offset`, read with one pread(2) (EINTR retried):
// the number read, 0 at the end of the file.
size_t readAt(int fd, char* buffer, size_t size, int64_t offset, const ErrorPath& context);

// One read(2) of up to `size` bytes: the number read, 0 at the end of the
// input, or -1 with errno set, which the caller judges: EAGAIN on a
// non-blocking descriptor with nothing in it, and EINTR too, not retried,
// so that a caller blocked in the read sees a signal it waits for.
ssize_t readSome(int fd, char* buffer, size_t size);

// poll(2) on `count` descriptors for up to `milliseconds` (-1: no limit):
// its answer, -1 with errno set on failure. EINTR is not retried: the caller
// judges how long is left to wait.
int waitForEvents(struct pollfd* descriptors, size_t count, int milliseconds);

// Whether the descriptor has something to read, has ended or has failed
// right now (poll(2) without waiting, EINTR retried). A poll that fails
// answers false.
bool readableNow(int fd);

// Reads from the descriptor of a regular file to its end, at most `limit`
// bytes (reading stops after `limit` bytes; the caller can see it reached the
// limit). `sizeHint` sizes the buffer. A read that answers fewer bytes than
// asked is taken as the end, as it is for a regular file.
std::string readToEnd(int fd, size_t limit, size_t sizeHint, const ErrorPath& context);
// The same into `out` (its contents replaced, its capacity kept), so that a
// caller reading several files can reuse one buffer.
void readToEnd(int fd, size_t limit, size_t sizeHint, const ErrorPath& context, std::string& out);

// Reads a whole file, following links.
std::string readFile(const std::string& path);

// Replaces the file at `path` whole and atomically: the bytes go to a new
// temporary file "." + name + "." + upper-case UUID in the same folder
// (created O_CREAT|O_EXCL|O_NOFOLLOW, mode exactly 0600 from the start), which
// is then renamed over the target. Readers see the old file or the new one,
// never a part. Anything that fails removes the temporary file; a failure to
// create, write or rename it throws FileWriteError. The target is never
// unlinked first.
void atomicWritePrivate(const std::string& path, std::string_view bytes);

// The same for contents too large to hold in memory: `produce` hands the
// bytes, piece by piece, to the function it is given. A failure to create,
// write or rename throws PosixError with the path; whatever `produce` throws
// removes the temporary file and is thrown on.
void atomicWritePrivateStreamed(const std::string& path,
                                const std::function<void(const std::function<void(std::string_view)>&)>& produce);

// Writes an output file that a person named (a command's "-o FILE"), piece
// by piece as `produce` hands the bytes over. A regular file, or nothing at
// the path, is replaced atomically as atomicWritePrivateStreamed does (owner-
// only, the old file whole until the new one is complete). Anything else is
// written in place and never replaced: a named pipe, a device, and a
// symbolic link, which is followed for writing only (the link stays, and so
// does whatever it points at: /dev/stdout writes to standard output). What is
// written in place is opened without O_CREAT or O_TRUNC (a dangling link is
// ENOENT); a regular file reached through a link is cut to the bytes written
// once they all are. The open of a pipe waits for its reader; a signal that
// interrupts that wait ends it with PosixError EINTR.
void writeOutputFile(const std::string& path,
                     const std::function<void(const std::function<void(std::string_view)>&)>& produce);

// A folder held open by its descriptor for the length of one operation, and
// everything inside it reached through that descriptor: each call names an
// item of this folder by a single name (never a path) and never follows a
// symbolic link at that name (O_NOFOLLOW, AT_SYMLINK_NOFOLLOW). A folder or
// file swapped for a link meanwhile is then refused, never followed, and a
// folder renamed meanwhile is still the one worked on: nothing is read,
// written, created or removed outside the folder once it is open.
//
// A Directory may be absent (a folder that was not there when it was to be
// opened): every call on it then fails as a call on a missing folder does
// (ENOENT), so that "nothing there" is found where it matters.
class Directory {
 public:
  Directory() = default;

  // Opens the folder at the path, O_RDONLY|O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC: a
  // symbolic link there fails (ELOOP), anything else that is not a folder
  // too (ENOTDIR). Links in the folders above it are followed.
  static Directory open(const std::string& path);
  // The same, but nothing at the path (ENOENT) gives an absent Directory.
  static Directory openIfPresent(const std::string& path);
  // The same, naming the folder in messages by a path the caller keeps: it
  // is referred to, not copied, so it must outlive the Directory (a path
  // held for a whole program, as a store's folders are).
  static Directory openIfPresentNamedBy(const std::string& keptPath);

  bool present() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The folder's path, for messages only: no call goes through it.
  const std::string& path() const { return keptPath_ ? *keptPath_ : path_; }
  std::string pathOf(std::string_view name) const;
  // The same for an error message, joined only if one is thrown.
  ErrorPath errorPathOf(std::string_view name) const { return ErrorPath(path(), name); }

  // The sub-folder `name`, opened as open() does. Absent when nothing is there
  // (openDirectoryIfPresent) or when this folder is absent.
  Directory openDirectory(const std::string& name) const;
  Directory openDirectoryIfPresent(const std::string& name) const;
  // The same, naming the sub-folder by a path the caller keeps (see
  // openIfPresentNamedBy): this folder's path, "/" and `name`.
  Directory openDirectoryIfPresentNamedBy(const std::string& name, const std::string& keptPath) const;
  // Creates the sub-folder `name` (mkdirat) with exactly `mode`, whatever the
  // file-creation mask. False when something is already there.
  bool makeDirectory(const std::string& name, mode_t mode) const;

  // The folder's own attributes (fstat).
  Attributes attributes() const;
  // The item's own attributes (fstatat, a link not followed); nothing when
  // nothing is there.
  std::optional<Attributes> attributes(const std::string& name) const;
  // Whether fstatat succeeds following a final link (a dangling link does
  // not exist). Only looks: nothing is opened through the link.
  bool exists(const std::string& name) const;

  // Sets the folder's own permission bits (fchmod).
  void setPermissions(mode_t mode) const;
  // Sets the item's permission bits without following a link there (which
  // fails with ELOOP); needs no read permission on the item.
  void setPermissions(const std::string& name, mode_t mode) const;

  // O_RDONLY|O_NONBLOCK|O_NOCTTY|O_NOFOLLOW: a link fails with ELOOP; the
  // caller checks the type of what it opened (fstat).
  Descriptor openForReading(const std::string& name) const;
  // Opens an existing file for appending, O_RDWR|O_APPEND|O_NOFOLLOW (read
  // access as well, so that the last byte can be checked with pread).
  Descriptor openForAppend(const std::string& name) const;
  // Creates a new file, O_RDWR|O_APPEND|O_CREAT|O_EXCL|O_NOFOLLOW, with
  // exactly the given mode (whatever the umask). Fails (EEXIST) when anything
  // is already there, a dangling link included.
  Descriptor createExclusive(const std::string& name, mode_t mode) const;
  // Opens (creating it when missing) the lock file: O_RDWR|O_CREAT|O_NOFOLLOW,
  // exactly 0600 when made, whatever the file-creation mask. One its owner
  // cannot open for lack of its read and write bits (a process with a narrow
  // mask made it so) is given 0600 again and opened.
  Descriptor openLockFile(const std::string& name) const;

  // unlinkat: removes a file (not a folder).
  void removeFile(const std::string& name) const;
  // Removes the item and, for a folder, everything inside it, walking by
  // descriptor: a link is removed itself, never followed, also one swapped in
  // during the walk. One folder is open at a time, and the memory used does
  // not grow with names or paths, however deep the tree. The first failure
  // ends the removal and is thrown; what was removed stays removed.
  void removeAll(const std::string& name) const;

  // The entries of the folder, as files::listDirectory gives them, read from
  // its descriptor (from the start, however often it was listed before).
  std::vector<DirectoryEntry> list(bool withModificationTimes) const;
  // Calls `visit` with the name of each entry ("." and ".." left out), read
  // through the folder's own descriptor from where an earlier read left it:
  // one pass over a folder just opened, with no descriptor or memory of its
  // own. `visit` may remove the entry it is given.
  template <class Visit>
  void visitEntries(Visit&& visit) const {
    visitEntries([](void* context, const char* name) { (*static_cast<Visit*>(context))(name); }, &visit);
  }
  void visitEntries(void (*visit)(void* context, const char* name), void* context) const;

  // files::atomicWritePrivate inside this folder: the temporary file is made
  // here (openat, O_EXCL, 0600) and renamed over `name` with renameat.
  void atomicWritePrivate(const std::string& name, std::string_view bytes) const;
  // The same with the temporary file made in `temporaryFolder` (a folder of
  // the same file system), from which it is renamed into this one.
  void atomicWritePrivate(const std::string& name, std::string_view bytes, const Directory& temporaryFolder) const;
  // Makes the new file `name` (0600) holding `bytes` from its first moment:
  // written to a temporary file in `temporaryFolder`, then renamed into
  // place without replacing anything. Something already at `name` fails it
  // with PosixError EEXIST and is left as it was; any other failure throws
  // FileWriteError. The temporary file is removed whenever it fails.
  void createWhole(const std::string& name, std::string_view bytes, const Directory& temporaryFolder) const;

 private:
  Directory(Descriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Directory(Descriptor fd, const std::string* keptPath) : fd_(std::move(fd)), keptPath_(keptPath) {}
  // The descriptor for an *at call; -1 with errno ENOENT when absent.
  int at() const;

  Descriptor fd_;
  std::string path_;                       // the path, when copied
  const std::string* keptPath_ = nullptr;  // the path the caller keeps, when referred to
};

// Whether the name has the form of atomicWritePrivate's temporary files:
// "." + the target's name + "." + an upper-case UUID.
bool isTemporaryName(std::string_view name);

// The last component of a path and the folder that holds it.
std::string fileName(const std::string& path);
std::string parentPath(const std::string& path);

}  // namespace tavix::files
