// Removing captured material on the application's request: one
// conversation's files, or every conversation's files together with a new
// capture generation. Both run under the capture lock.

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/files.h"
#include "store/capture_layout.h"
#include "store/hook_capture_store.h"

namespace tavix {
namespace {

bool isConversationFile(std::string_view name) {
  return capture_layout::hasExtension(name, capture_layout::kRecordExtension) ||
         capture_layout::hasExtension(name, capture_layout::kEventExtension);
}

// Removes the item `name` of the folder unless nothing is there (a symbolic
// link is removed itself, never followed).
void removeIfPresent(const files::Directory& folder, const std::string& name) {
  if (folder.attributes(name)) folder.removeAll(name);
}

}  // namespace

// `sessionID` is the session digest as the file names show it, used as the
// file stem unchanged. It must name a file inside the two folders, so a stem
// that holds a path separator (or a NUL) is refused before anything is done.
void HookCaptureStore::deleteSession(const std::string& sessionID) {
  if (sessionID.find('/') != std::string::npos || sessionID.find('\0') != std::string::npos) {
    throw PosixError(EINVAL, "session id is not a file name: " + sessionID);
  }
  withCaptureLock([&](const OpenFolder& folder) {
    // The event file first: when it cannot be removed the ask record stays.
    removeIfPresent(folder.events, capture_layout::eventFileName(sessionID));
    removeIfPresent(folder.sessions, capture_layout::askRecordFileName(sessionID));
  });
}

void HookCaptureStore::clear(double now) {
  withCaptureLock([&](const OpenFolder& folder) {
    // A policy that cannot be read leaves every capture file in place. The
    // files go before the new generation is written, so that a full disk,
    // which has no room for the new policy, still gets back the room they
    // took; the policy's own failure (FileWriteError) then keeps the
    // generation as it was. Writers' temporary files left in the folders go
    // too (those in the capture folder went when the lock was taken).
    std::optional<CapturePolicy> current = read<CapturePolicy>(folder.root, capture_layout::kPolicyFile);
    for (const files::Directory* conversations : {&folder.events, &folder.sessions}) {
      for (const files::DirectoryEntry& entry : conversations->list(/*withModificationTimes=*/false)) {
        if (isConversationFile(entry.name) || files::isTemporaryName(entry.name)) conversations->removeAll(entry.name);
      }
    }
    write(CapturePolicy::make(current ? current->enabled : false, now), folder.root, capture_layout::kPolicyFile);
  });
}

}  // namespace tavix
