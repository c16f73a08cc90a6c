// Reading and replacing the store's records (policy, connection, ask
// records): each a whole file, read through its folder's descriptor and
// replaced by rename.

#include <cerrno>
#include <optional>

#include "platform/errors.h"
#include "platform/files.h"
#include "store/capture_layout.h"
#include "store/hook_capture_store.h"
#include "store/store_folder.h"

namespace tavix {
namespace {

constexpr const char* kTooLarge = "A capture file is too large to read.";

using store_folder::openAsItIs;
using store_folder::unexpectedType;

}  // namespace

// The folder that holds a record named by its path, opened by descriptor; an
// absent one when there is no such folder.
files::Directory recordFolder(const std::string& path) {
  return openAsItIs([&] {
    try {
      return files::Directory::openIfPresent(files::parentPath(path));
    } catch (const PosixError& error) {
      // A file on the way: nothing can be there.
      if (error.code() == ENOTDIR && !files::linkAttributes(files::parentPath(path))) return files::Directory();
      throw;
    }
  });
}

bool HookCaptureStore::readRecordBytes(const std::string& path, bool* typeChecked) const {
  requireFolder();
  return readRecordBytes(recordFolder(path), files::fileName(path), typeChecked);
}

bool HookCaptureStore::readRecordBytes(const files::Directory& folder, const std::string& name,
                                       bool* typeChecked) const {
  if (typeChecked) *typeChecked = false;
  files::Descriptor fd;
  try {
    fd = folder.openForReading(name);
  } catch (const PosixError& error) {
    if (error.code() == ENOENT) {
      if (typeChecked) *typeChecked = true;
      return false;
    }
    // What is there decides: a dangling link is no record, a link to
    // anything or another type is refused, a regular file that cannot be
    // opened is that failure (a write may still replace it).
    std::optional<files::Attributes> attributes = folder.attributes(name);
    if (!attributes || (attributes->type == files::FileType::Symlink && !folder.exists(name))) {
      if (typeChecked) *typeChecked = true;
      return false;
    }
    if (attributes->type != files::FileType::Regular) unexpectedType();
    if (typeChecked) *typeChecked = true;
    throw;
  }
  // The type of what was opened (O_NONBLOCK let a FIFO's open return).
  const files::ErrorPath path = folder.errorPathOf(name);
  const files::Attributes attributes = files::descriptorAttributes(fd.get(), path);
  if (attributes.type != files::FileType::Regular || !capture_layout::isOurs(attributes)) unexpectedType();
  if (typeChecked) *typeChecked = true;
  if (attributes.size > kRecordReadLimit) throw ReviewError(kTooLarge);
  // Read one byte past the limit, so that a file that grew meanwhile is
  // refused rather than cut.
  std::string& bytes = recordBytes_;
  files::readToEnd(fd.get(), kRecordReadLimit + 1, static_cast<size_t>(attributes.size), path, bytes);
  if (bytes.size() > static_cast<size_t>(kRecordReadLimit)) throw ReviewError(kTooLarge);
  return true;
}

void HookCaptureStore::writeRecordBytes(std::string_view bytes, const std::string& path, bool typeChecked) const {
  requireFolder();
  files::Directory folder = recordFolder(path);
  writeRecordBytes(bytes, folder, files::fileName(path), typeChecked);
}

void HookCaptureStore::writeRecordBytes(std::string_view bytes, const files::Directory& folder,
                                        const std::string& name, bool typeChecked,
                                        const files::Directory* temporaries) const {
  if (std::optional<files::Attributes> attributes = typeChecked ? std::nullopt : folder.attributes(name)) {
    // A dangling link counts as nothing there: the rename replaces the link
    // itself and never writes through it.
    if (attributes->type == files::FileType::Symlink) {
      if (folder.exists(name)) unexpectedType();
    } else if (attributes->type != files::FileType::Regular || !capture_layout::isOurs(*attributes)) {
      unexpectedType();
    }
  }
  // The file is made 0600 before it gets its name, so the record is
  // owner-only from the moment it appears, whatever it replaced.
  if (temporaries) {
    folder.atomicWritePrivate(name, bytes, *temporaries);
  } else {
    folder.atomicWritePrivate(name, bytes);
  }
}

void HookCaptureStore::writeConnection(CaptureConnection& connection, const OpenFolder& folder,
                                       bool typeChecked) const {
  // A record larger than the store reads would refuse every later handshake:
  // what a client sent (the last event's name, then the plug-in version) is
  // left out until it fits, as a request too long for the ask record is.
  RecordBytes bytes(*this);
  connection.toJSON(recordBytes_);
  if (recordBytes_.size() > static_cast<size_t>(kRecordReadLimit)) {
    connection.lastEvent.reset();
    connection.toJSON(recordBytes_);
  }
  if (recordBytes_.size() > static_cast<size_t>(kRecordReadLimit)) {
    connection.pluginVersion.reset();
    connection.toJSON(recordBytes_);
  }
  writeRecordBytes(bytes.text(), folder.root, capture_layout::kConnectionFile, typeChecked);
}

}  // namespace tavix
