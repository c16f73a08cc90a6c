// The capture folder of a store: its path, and putting the folder and its two
// sub-folders in order before an operation.

#include <cerrno>
#include <exception>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "store/capture_layout.h"
#include "store/hook_capture_store.h"
#include "store/store_folder.h"

namespace tavix {
namespace {

using store_folder::openAsItIs;
using store_folder::unexpectedType;

// Opens a folder of the store (`open` opens it, `status` looks at the item
// without following a link, `create` makes it 0700), creating it when it is
// missing. A link, anything else that is not a folder, and a folder that
// belongs to another user are refused, never changed; a folder its owner
// cannot open (no read permission) is given 0700 first; one with other bits
// than 0700 is given 0700 through its descriptor.
template <class Open, class Status, class Create, class Restore>
files::Directory prepareFolder(Open open, Status status, Create create, Restore restore) {
  files::Directory folder;
  try {
    folder = open();
  } catch (const PosixError& error) {
    const int code = error.code();
    if (!capture_layout::notAFolder(code) && code != EACCES && code != EPERM) throw;
    std::optional<files::Attributes> attributes = status();
    if (attributes && attributes->type != files::FileType::Directory) unexpectedType();
    if (!attributes || (code != EACCES && code != EPERM)) throw;
    if (!capture_layout::isOurs(*attributes)) unexpectedType();
    restore();
    folder = open();
  }
  if (!folder.present()) {
    create();
    folder = open();
    if (!folder.present()) throw PosixError(ENOENT, "open folder " + folder.path());
  }
  const files::Attributes attributes = folder.attributes();
  if (!capture_layout::isOurs(attributes)) unexpectedType();
  if (attributes.permissions != 0700) folder.setPermissions(0700);
  return folder;
}

std::string standardisedRoot(const std::string& root) {
  // An empty path stays empty: it must never come to mean the working
  // directory, whose files would then be made owner-only and its "turns"
  // removed.
  if (root.empty()) return root;
  if (root.front() == '/') return process::standardisePath(root, "/");
  try {
    return process::standardisePath(root, process::currentDirectory());
  } catch (const std::exception&) {
    // The working directory is gone: the relative path cannot name anything
    // now, and every store operation on it reports its own failure.
    return root;
  }
}

}  // namespace

HookCaptureStore::HookCaptureStore(const std::string& root)
    : root_(standardisedRoot(root)), eventsPath_(root_ + "/" + capture_layout::kEventsFolder),
      sessionsPath_(root_ + "/" + capture_layout::kSessionsFolder) {}

void HookCaptureStore::requireFolder() const {
  if (root_.empty()) throw ReviewError(kNoFolder);
}

HookCaptureStore::OpenFolder HookCaptureStore::preparedFolder(bool lookingForTurns) const {
  requireFolder();
  OpenFolder folder;
  // The folder's own path: a link there is refused, a missing folder is made
  // with its missing parents. The root is open before anything inside it is
  // touched, so a root that is a symbolic link never lets us remove "turns"
  // from the folder it points to.
  folder.root = prepareFolder([&] { return files::Directory::openIfPresentNamedBy(root_); },
                              [&] { return files::linkAttributes(root_); },
                              [&] { files::createDirectories(root_, 0700); },
                              [&] { files::setPermissionsNoFollow(root_, 0700); });
  if (lookingForTurns && folder.root.exists(capture_layout::kOldTurnsFolder)) {
    try {
      folder.root.removeAll(capture_layout::kOldTurnsFolder);
    } catch (const std::exception&) {
      // Left for the next preparation; it holds nothing we read.
    }
  }
  const struct {
    const char* name;
    const std::string& path;
    files::Directory* into;
  } children[] = {{capture_layout::kEventsFolder, eventsPath_, &folder.events}, {capture_layout::kSessionsFolder, sessionsPath_, &folder.sessions}};
  for (const auto& each : children) {
    const std::string child = each.name;
    const std::string& path = each.path;
    const files::Directory& root = folder.root;
    *each.into = prepareFolder([&] { return root.openDirectoryIfPresentNamedBy(child, path); },
                               [&] { return root.attributes(child); }, [&] { root.makeDirectory(child, 0700); },
                               [&] { root.setPermissions(child, 0700); });
  }
  return folder;
}

HookCaptureStore::OpenFolder HookCaptureStore::openFolder() const {
  requireFolder();
  OpenFolder folder;
  folder.root = openAsItIs([&] { return files::Directory::openIfPresentNamedBy(root_); });
  folder.events = openAsItIs([&] { return folder.root.openDirectoryIfPresentNamedBy(capture_layout::kEventsFolder, eventsPath_); });
  folder.sessions = openAsItIs([&] { return folder.root.openDirectoryIfPresentNamedBy(capture_layout::kSessionsFolder, sessionsPath_); });
  return folder;
}

void HookCaptureStore::requireRegular(const std::string& path, bool directory) {
  files::Attributes attributes = files::requireLinkAttributes(path);
  if (attributes.type != (directory ? files::FileType::Directory : files::FileType::Regular)) unexpectedType();
}

}  // namespace tavix
