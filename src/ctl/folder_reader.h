#pragma once
// The capture folder as tavix-capturectl reads it: through descriptors, on
// files::Directory.
//
// The capture folder is opened once per operation as a folder, without
// following a final symbolic link (O_DIRECTORY|O_NOFOLLOW); its sub-folders
// and their files are reached relative to it by a single name each, never
// following a link there either (openat with O_NOFOLLOW, fstatat with
// AT_SYMLINK_NOFOLLOW, listing from the descriptor). A folder or file swapped
// for a link while it is read is then refused, never followed: nothing
// outside the folder is read. A FolderReader holds its descriptor only for
// one operation (one listing, one poll of a follower), and a file is open
// only while it is read, so the number of conversations never meets the
// descriptor limit.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace tavix::CapturedEvents {

// What fstat says about an item (a link not followed), with the identity
// that tells a file removed and made anew under the same name from the one
// that was there before.
struct ItemState {
  files::FileType type = files::FileType::Other;
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  double modified = 0;  // seconds since 2001-01-01T00:00:00Z

  bool sameItem(const ItemState& other) const { return device == other.device && inode == other.inode; }
};

// A file opened for reading, with what fstat said about it once open.
struct OpenFile {
  files::Descriptor fd;
  ItemState state;
};

class FolderReader {
 public:
  // An absent folder: it lists nothing and holds no file.
  FolderReader() = default;

  // Opens the folder at the path. Absent when nothing is there (a folder on
  // the way that is not a folder included). A symbolic link there, or
  // anything else that is not a folder, fails with the store's
  // unexpected-file-type message naming the path.
  static FolderReader openIfPresent(const std::string& path);
  // The sub-folder `name`, opened in the same way relative to this one;
  // absent when this one is.
  FolderReader openFolderIfPresent(const std::string& name) const;

  bool present() const { return folder_.present(); }
  // The folder's path, for messages only: no call goes through it.
  const std::string& path() const { return folder_.path(); }
  std::string pathOf(std::string_view name) const { return folder_.pathOf(name); }

  // The names of the folder's entries, "." and ".." left out, in the order
  // the file system gives them; none when the folder is absent.
  std::vector<std::string> names() const;
  // The same, each handed to `found` as it is read.
  void forEachName(const std::function<void(const char* name)>& found) const;

  // The item's own state (fstatat, a link not followed); nothing when it is
  // gone.
  std::optional<ItemState> state(const char* name) const;
  std::optional<ItemState> state(const std::string& name) const { return state(name.c_str()); }

  // Opens a regular file for reading (O_RDONLY|O_NONBLOCK|O_NOCTTY|
  // O_NOFOLLOW, so that a link, a pipe or a device is never waited on or
  // followed). Nothing when it is gone; anything but a regular file fails
  // with the store's unexpected-file-type message naming it.
  std::optional<OpenFile> openFile(const std::string& name) const;

 private:
  explicit FolderReader(files::Directory folder) : folder_(std::move(folder)) {}

  files::Directory folder_;
};

// Throws the store's message for an item of the wrong kind, naming it.
[[noreturn]] void unexpectedType(const std::string& path);

}  // namespace tavix::CapturedEvents
