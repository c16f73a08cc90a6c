/*
 * Implements FolderReader on files::Directory, turning its PosixErrors into either an absent
 * result or the store's unexpected-file-type ReviewError. A default or absent reader answers each
 * listing, lookup and open with nothing, so callers can chain openIfPresent, openFolderIfPresent
 * and openFile without checking in between. openFile opens first and only then takes the
 * attributes, from the open descriptor.
 */
#include "ctl/folder_reader.h"

#include <cerrno>

#include "platform/errors.h"
#include "store/capture_layout.h"

namespace tavix::CapturedEvents {
namespace {

// Keeps only the fields ItemState holds; device and inode are what sameItem later compares.
ItemState stateOf(const files::Attributes& attributes) {
  ItemState state;
  state.type = attributes.type;
  state.device = attributes.device;
  state.inode = attributes.inode;
  state.size = attributes.size;
  state.modified = attributes.modified;
  return state;
}

// Whether a failure to open a folder means something that is not a folder.
bool notAFolder(const PosixError& e) { return capture_layout::notAFolder(e.code()); }

}  // namespace

void unexpectedType(const std::string& path) { throw ReviewError(path + ": " + kUnexpectedFileType); }

FolderReader FolderReader::openIfPresent(const std::string& path) {
  try {
    files::Directory folder = files::Directory::openIfPresent(path);
    if (!folder.present()) return {};
    return FolderReader(std::move(folder));
  } catch (const PosixError& e) {
    // Any failure other than "not a folder" propagates unchanged.
    if (!notAFolder(e)) throw;
    // ENOTDIR also comes from a folder on the way that is not one: then
    // nothing is at the path.
    if (!files::linkAttributes(path)) return {};
    // unexpectedType never returns, so this catch either returns or throws.
    unexpectedType(path);
  }
}

FolderReader FolderReader::openFolderIfPresent(const std::string& name) const {
  if (!present()) return {};
  try {
    files::Directory folder = folder_.openDirectoryIfPresent(name);
    if (!folder.present()) return {};
    return FolderReader(std::move(folder));
  } catch (const PosixError& e) {
    // Unlike openIfPresent, a not-a-folder failure is not checked against an absent path: it
    // always throws, naming the full path.
    if (notAFolder(e)) unexpectedType(pathOf(name));
    throw;
  }
}

std::vector<std::string> FolderReader::names() const {
  std::vector<std::string> names;
  // Goes through forEachName, so both share the present() check and the single listing.
  forEachName([&](const char* name) { names.emplace_back(name); });
  return names;
}

void FolderReader::forEachName(const std::function<void(const char* name)>& found) const {
  if (!present()) return;
  for (const files::DirectoryEntry& entry : folder_.list(/*withModificationTimes=*/false)) found(entry.name.c_str());
}

std::optional<ItemState> FolderReader::state(const char* name) const {
  if (!present()) return std::nullopt;
  std::optional<files::Attributes> attributes = folder_.attributes(name);
  if (!attributes) return std::nullopt;
  return stateOf(*attributes);
}

std::optional<OpenFile> FolderReader::openFile(const std::string& name) const {
  if (!present()) return std::nullopt;
  OpenFile file;
  try {
    file.fd = folder_.openForReading(name);
  } catch (const PosixError& e) {
    if (e.code() == ENOENT) return std::nullopt;
    // A final symbolic link opened with O_NOFOLLOW fails with ELOOP, so this reports a link by
    // name instead of a generic error.
    if (e.code() == ELOOP) unexpectedType(pathOf(name));
    throw;
  }
  // Attributes come from the descriptor, not the name, so the type checked is that of the file
  // actually opened, even if the name was swapped meanwhile.
  file.state = stateOf(files::descriptorAttributes(file.fd.get(), pathOf(name)));
  if (file.state.type != files::FileType::Regular) unexpectedType(pathOf(name));
  return file;
}

}  // namespace tavix::CapturedEvents
