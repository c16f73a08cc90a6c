#pragma once
// The capture folder as tavix-capturectl's commands find it: checked
// without being touched, its records read, or held by descriptor for one
// operation.

#include <optional>
#include <string>

#include "ctl/captured_events.h"
#include "ctl/ctl_common.h"
#include "store/hook_capture_store.h"

namespace tavix::CaptureCtl {

// Whether the capture folder exists, looked at through the held folder.
// Fails, without changing anything, when the folder, "events" or "sessions"
// is not a real folder (a symbolic link to one included), which the store's
// operations would refuse as well.
bool folderExists(const HookCaptureStore& store);

// Fails, saying how to create it, when the capture folder does not exist.
void requireFolder(const HookCaptureStore& store);

// The store's file-type check, naming the item that failed it.
void requireKind(const std::string& path, bool directory);

// The policy; a Failure that says how to replace it when it cannot be read.
std::optional<CapturePolicy> readPolicy(const HookCaptureStore& store);

// The connection record, read without the lock (records are replaced
// atomically); an unreadable one is reported and treated as none, as the
// receiver does when it next files an event.
std::optional<CaptureConnection> readConnection(const HookCaptureStore& store, Console& console);

// The capture folder held by descriptor for one operation, with its
// "events" and "sessions" folders; each absent when it is missing.
struct HeldFolder {
  CapturedEvents::FolderReader root, events, sessions;
};

// Opens the capture folder and its sub-folders, refusing any of them that is
// a symbolic link or not a folder.
HeldFolder holdFolder(const HookCaptureStore& store);

// Whether a conversation has an event file or an ask record in the held
// folder.
bool hasFiles(const HeldFolder& folder, const std::string& digest);

}  // namespace tavix::CaptureCtl
