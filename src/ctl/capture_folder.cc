/*
 * Wraps the store's checks and reads for the control commands, turning their errors into a Failure
 * that names the item and, where there is one, the command that replaces it. holdFolder opens the
 * capture folder and its "events" and "sessions" folders through FolderReader, and folderExists
 * and hasFiles look through that held folder rather than by path. readConnection alone reports to
 * the console and carries on instead of failing.
 */
#include "ctl/capture_folder.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "store/capture_layout.h"

namespace tavix::CaptureCtl {

// Only a ReviewError is rewritten with the path in front; any other exception passes through as it
// is.
void requireKind(const std::string& path, bool directory) {
  try {
    HookCaptureStore::requireRegular(path, directory);
  } catch (const ReviewError& e) {
    throw Failure(path + ": " + e.message());
  }
}

// The whole folder is held just for this check and let go at once, so a bad "events" or "sessions"
// can fail here even when the root exists.
bool folderExists(const HookCaptureStore& store) { return holdFolder(store).root.present(); }

void requireFolder(const HookCaptureStore& store) {
  if (!folderExists(store)) {
    throw Failure("the capture folder " + shown(store.root()) + " does not exist yet (\"" + kProgram +
                  " enable\" creates it)");
  }
}

// A missing policy comes back as an empty optional; only a read that throws becomes a Failure.
std::optional<CapturePolicy> readPolicy(const HookCaptureStore& store) {
  try {
    return store.policy();
  } catch (const std::exception& e) {
    throw Failure(shown(store.policyURL()) + " could not be read: " + shownMessage(e.what()) + " (\"" + kProgram +
                  " enable --new-generation\" replaces it)");
  }
}

std::optional<CaptureConnection> readConnection(const HookCaptureStore& store, Console& console) {
  try {
    return store.read<CaptureConnection>(store.connectionURL());
  } catch (const std::exception& e) {
    console.err << kProgram << ": warning: " << shown(store.connectionURL())
                << " could not be read: " << shownMessage(e.what()) << "\n";
    // An unreadable record is treated as none, so the command still runs.
    return std::nullopt;
  }
}

// True when either the event file or the ask record is present, whatever its kind.
bool hasFiles(const HeldFolder& folder, const std::string& digest) {
  return folder.events.state(capture_layout::eventFileName(digest)).has_value() ||
         folder.sessions.state(capture_layout::askRecordFileName(digest)).has_value();
}

HeldFolder holdFolder(const HookCaptureStore& store) {
  HeldFolder held;
  held.root = CapturedEvents::FolderReader::openIfPresent(store.root());
  // Both sub-folders are opened from the held root rather than from a path of their own.
  held.events = held.root.openFolderIfPresent(capture_layout::kEventsFolder);
  held.sessions = held.root.openFolderIfPresent(capture_layout::kSessionsFolder);
  return held;
}

}  // namespace tavix::CaptureCtl
