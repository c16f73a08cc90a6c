#include "platform/folder_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif


namespace tavix::files {

FolderWatch::FolderWatch() = default;

FolderWatch::~FolderWatch() {
  if (notifications_ >= 0) ::close(notifications_);
}

#ifndef __linux__

std::vector<DirectoryEntry> FolderWatch::list(const std::string& path, bool withModificationTimes, bool* listedAfresh) {
  if (listedAfresh) *listedAfresh = true;
  return listDirectory(path, withModificationTimes);
}

void FolderWatch::drain() {}
FolderWatch::Folder* FolderWatch::folderOfWatch(int) { return nullptr; }

#else

namespace {

// What a watch reports: every change of a name, of a file's content or
// attributes (a modification time set by utimensat included), and the
// folder itself going away or moving.
constexpr uint32_t kNameChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kContentChanges = IN_MODIFY | IN_ATTRIB;
constexpr uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// Local file systems whose notifications report every change. On network and
// user-space file systems a change made elsewhere is not reported, so such
// folders are always listed afresh.
bool reportsEveryChange(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

FolderWatch::Folder* FolderWatch::folderOfWatch(int watch) {
  for (auto& [path, folder] : folders_) {
    if (folder.watch == watch) return &folder;
  }
  return nullptr;
}

void FolderWatch::drain() {
  if (notifications_ < 0) return;
  alignas(struct inotify_event) char buffer[65536];
  for (;;) {
    ssize_t n = ::read(notifications_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EAGAIN: nothing is queued. Any other failure leaves the queue in an
      // unknown state, so no index can be trusted.
      if (n < 0 && errno != EAGAIN) {
        for (auto& [path, folder] : folders_) folder.indexed = false;
      }
      return;
    }
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        // Notifications were lost.
        for (auto& [path, folder] : folders_) folder.indexed = false;
        continue;
      }
      Folder* folder = folderOfWatch(event->wd);
      if (!folder) continue;
      if (event->mask & kFolderGone) {
        folder->indexed = false;
        if (event->mask & IN_IGNORED) folder->watch = -1;
        continue;
      }
      if (!folder->indexed || event->len == 0) continue;
      const std::string name(event->name);
      if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
        folder->entries.erase(name);
        folder->changed.erase(name);
      } else if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
        folder->entries[name] = std::nullopt;
        if (folder->withModificationTimes) folder->changed.insert(name);
      } else if (event->mask & kContentChanges) {
        if (folder->withModificationTimes) folder->changed.insert(name);
      }
    }
    // A read that did not fill the buffer took everything that was queued.
    if (static_cast<size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buffer) return;
  }
}

std::vector<DirectoryEntry> FolderWatch::list(const std::string& path, bool withModificationTimes, bool* listedAfresh) {
  Folder& folder = folders_[path];
  if (folder.withModificationTimes != withModificationTimes) {
    folder.withModificationTimes = withModificationTimes;
    folder.indexed = false;
  }
  drain();

  if (folder.indexed) {
    // The path must still name the folder that is watched: a folder put in
    // its place (or a parent replaced) sends no notification to the watch.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != folder.device ||
        st.st_ino != folder.inode) {
      folder.indexed = false;
    }
  }
  if (folder.indexed) {
    for (const std::string& name : folder.changed) {
      struct stat st;
      if (::lstat((path + "/" + name).c_str(), &st) == 0) {
        folder.entries[name] = modificationSeconds(st);
      } else if (errno == ENOENT) {
        // Gone meanwhile; its removal is on its way in the queue.
        folder.entries.erase(name);
      } else {
        folder.entries[name] = std::nullopt;
      }
    }
    folder.changed.clear();
    std::vector<DirectoryEntry> entries;
    entries.reserve(folder.entries.size());
    for (const auto& [name, modified] : folder.entries) entries.push_back({name, modified});
    if (listedAfresh) *listedAfresh = false;
    return entries;
  }

  // Listed afresh; watched (again) first, so that no change made after the
  // listing can go unseen.
  if (listedAfresh) *listedAfresh = true;
  folder.entries.clear();
  folder.changed.clear();
  if (!unavailable_ && notifications_ < 0) {
    notifications_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notifications_ < 0) unavailable_ = true;
  }
  int watch = -1;
  if (notifications_ >= 0 && reportsEveryChange(path)) {
    uint32_t mask = kNameChanges | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
    if (withModificationTimes) mask |= kContentChanges;
    watch = ::inotify_add_watch(notifications_, path.c_str(), mask);
  }
  if (watch >= 0 && folder.watch >= 0 && folder.watch != watch) {
    // The path names another folder now; the old one is no concern of ours.
    ::inotify_rm_watch(notifications_, folder.watch);
  }
  folder.watch = -1;
  Folder* other = watch >= 0 ? folderOfWatch(watch) : nullptr;
  if (watch >= 0 && other == nullptr) {
    // Whatever was queued before now describes the folder before the listing.
    drain();
    folder.watch = watch;
  }
  struct stat st;
  const bool identified = folder.watch >= 0 && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  std::vector<DirectoryEntry> entries = listDirectory(path, withModificationTimes);
  if (identified) {
    folder.device = st.st_dev;
    folder.inode = st.st_ino;
    for (const DirectoryEntry& entry : entries) folder.entries.emplace(entry.name, entry.modified);
    folder.indexed = true;
  }
  return entries;
}

#endif

}  // namespace tavix::files
