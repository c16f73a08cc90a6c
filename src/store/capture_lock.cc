// The capture lock, and the tidying that every locked operation begins with.

#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/errors.h"
#include "platform/files.h"
#include "store/capture_layout.h"
#include "store/hook_capture_store.h"

namespace tavix {

// The capture lock
// ----------------
// Every operation that changes the capture folder (a recording, the
// handshake, a policy or connection change, a deletion) runs as:
//
//   prepare()  ->  open capture.lock  ->  flock(LOCK_EX)  ->  body  ->  flock(LOCK_UN), close
//
// * The lock is an advisory whole-file flock(2) on capture_layout::kLockFile in the
//   capture folder. It serialises every process that follows this same
//   protocol on the same folder, in this program or another; nothing else is
//   excluded. Within one process it serialises nothing more than the single
//   serving thread already does.
// * The lock file is opened inside the folder's descriptor (openat),
//   O_RDWR|O_CREAT|O_NOFOLLOW|O_CLOEXEC, mode 0600: a symbolic link there
//   fails with ELOOP instead of being followed, and the descriptor never
//   survives an execv of a newer executable (a surviving descriptor would
//   keep the lock held by the new image). The file is never written,
//   truncated or removed; one without its owner's read and write bits (made
//   under a narrow file-creation mask) is given 0600 again.
// * The folder's descriptors, opened by the preparation, live as long as the
//   lock: the body reaches everything through them, and they are closed with
//   the lock.
// * flock waits without a time-out; an interrupted wait is resumed. An open
//   failure is a PosixError with errno; a flock failure closes the descriptor
//   and is a PosixError EIO.
// * The lock is held for one operation only, never across two requests, and
//   it is not re-entrant: flock on a second descriptor of the same file from
//   inside a locked body would wait for ourselves forever. Code running inside
//   a locked body (the ask flow, retention) therefore never takes it again.
// * Preparation runs before the lock, so two processes may prepare at once:
//   creating a folder accepts one the other process has just made, and a
//   failed removal of "turns" is ignored.
// * Records are replaced by rename, so readers that take no lock (policy())
//   always see a whole record; event files are only appended to, one whole
//   line per write, and only under the lock.
// * Every record and every new event file is written under the lock, its
//   temporary file made in the capture folder itself (a record of "sessions"
//   and a new event file are renamed from there into their folder). So a
//   temporary file that a locked operation finds there belongs to a writer
//   that was killed before its rename: each locked operation removes those
//   first (tidy). An event file is renamed into place with its first line, so
//   none is ever empty.
// * That same pass over the capture folder's entries finds "turns", which is
//   then removed under the lock rather than looked for in the preparation.
HookCaptureStore::CaptureLock::CaptureLock(const HookCaptureStore& store)
    : folder_(store.preparedFolder(/*lookingForTurns=*/false)) {
  files::Descriptor fd = folder_.root.openLockFile(capture_layout::kLockFile);
  if (files::lockExclusive(fd.get()) != 0) throw PosixError(EIO, "lock " + store.lockURL());
  lock_ = std::move(fd);
  tidy(folder_);
}

HookCaptureStore::CaptureLock::~CaptureLock() {
  files::unlock(lock_.get());
  lock_.reset();
}

void HookCaptureStore::tidy(const OpenFolder& folder) {
  const files::Directory& root = folder.root;
  bool turns = false;
  try {
    // The capture folder's descriptor was opened by this operation's
    // preparation and nothing has read its entries yet.
    root.visitEntries([&](const char* name) {
      if (std::strcmp(name, capture_layout::kOldTurnsFolder) == 0) {
        turns = true;
      } else if (name[0] == '.' && isStoreTemporary(name)) {
        // Only a regular file is removed (unlinkat refuses a folder).
        try {
          root.removeFile(name);
        } catch (const std::exception&) {
        }
      }
    });
  } catch (const std::exception&) {
  }
  if (!turns) return;
  try {
    root.removeAll(capture_layout::kOldTurnsFolder);
  } catch (const std::exception&) {
    // Left for the next operation; it holds nothing we read.
  }
}

}  // namespace tavix
