#pragma once
// The running executable's identity, and the replacement of the process image
// by an updated executable at a request boundary.
//
// The desktop application updates the receiver by putting a new file at the
// path the client started it from. The running process notices this before it
// reads the next request (the file's device, inode or modification time is no
// longer the one it saw) and, once the file is checked, starts that very file
// (through the descriptor it was checked by) in its own place:
// same pid, same arguments, environment and standard descriptors, and the
// request that woke it is still unread in standard input for the new image.

#include <cstdint>
#include <optional>
#include <string>

namespace tavix {

struct ReceiverBinary {
  // Which file a path leads to, and which version of it: compared by identity,
  // never by content.
  struct Identity {
    int64_t device = 0;
    int64_t file = 0;
    int64_t modifiedSeconds = 0;      // modification time, whole seconds
    int64_t modifiedNanoseconds = 0;  // and the rest, at full precision
    bool operator==(const Identity&) const = default;
  };

  // The executable's path exactly as the process received it (argv[0]): not
  // made absolute, not resolved.
  std::string path;
  // The identity of that file when it was last looked at; absent when it
  // could not be determined (no file at the path, or it could not be read).
  std::optional<Identity> identity;

  // Takes the identity of `path` now.
  explicit ReceiverBinary(std::string path);

  // The identity of the file that `path` leads to (a relative path is taken
  // against the working directory, symbolic links are resolved); nothing when
  // no file is there or its status cannot be read.
  static std::optional<Identity> identityOf(const std::string& path);

  // True when the file at `path` is now a different file or a different
  // version of it. A file that is missing now, or a value that never had an
  // identity, is not a change.
  bool hasChanged() const;
};

namespace ReceiverProcess {
// The start-up step: remembers the arguments and the executable's identity.
// Call first, before anything reads input or opens files.
void startUp(int argc, char** argv);
// The before-request check: waits until standard input is readable, then
// replaces the process image when the executable has changed. After a failed
// replacement the identity is that of the file that was tried, so the same
// file is not tried again, and a file that changes once more is.
void beforeRequest();
// Runs the updated executable in this process, once it has checked that the
// file is a whole executable image of this machine; returns only when it is
// not started, after saying why on standard error. Answers the identity of
// the file it looked at, when it could open it.
//
// The stop signals are held back from before the last look at the stop flag
// until the new image has installed its handlers: a stop that arrives before
// the exec means no exec (this process answers what was written, then ends),
// and one that arrives during it is taken by the new image, as a stop.
std::optional<ReceiverBinary::Identity> startReplacement();
// The executable as last looked at (nothing before startUp).
const std::optional<ReceiverBinary>& binary();
}  // namespace ReceiverProcess

}  // namespace tavix
