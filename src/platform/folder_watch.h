#pragma once
// Listings of a few folders that a long-running process lists again and
// again, kept current through the system's change notifications (inotify on
// Linux): once a folder is indexed, listing it again costs a few system calls
// (one read of the notifications, one stat of the folder, one stat per entry
// that changed) instead of a full listing and one stat per entry.
//
// The index only answers for what the notifications guarantee. A folder that
// is not watched yet, that was replaced, moved or deleted, or whose
// notifications were lost (queue overflow) is listed afresh, as is every
// folder where notifications are not available. Entries from the index come
// in no particular order; callers that depend on the order of a listing (or
// that act on what it holds) list afresh with listDirectory.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/files.h"

namespace tavix::files {

class FolderWatch {
 public:
  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // The entries of the folder at `path` as listDirectory(path,
  // withModificationTimes) gives them, from the index when it can vouch for
  // the folder, otherwise listed afresh (and indexed from then on).
  // `listedAfresh`, when given, tells which. Fails as listDirectory does.
  std::vector<DirectoryEntry> list(const std::string& path, bool withModificationTimes, bool* listedAfresh = nullptr);

 private:
  struct Folder {
    bool withModificationTimes = false;
    bool indexed = false;
    int watch = -1;  // inotify watch descriptor
    dev_t device = 0;
    ino_t inode = 0;
    std::unordered_map<std::string, std::optional<double>> entries;
    std::unordered_set<std::string> changed;  // to stat again before answering
  };

  // Reads every queued notification and applies it to the folders' indexes.
  void drain();
  Folder* folderOfWatch(int watch);

  int notifications_ = -1;  // the inotify descriptor, made on first use
  bool unavailable_ = false;  // notifications cannot be had in this process
  std::unordered_map<std::string, Folder> folders_;
};

}  // namespace tavix::files
