#pragma once
// What the capture store's files share for reaching its folders.

#include "platform/errors.h"
#include "platform/files.h"
#include "store/capture_layout.h"

namespace tavix::store_folder {

[[noreturn]] inline void unexpectedType() { throw ReviewError(kUnexpectedFileType); }

// Opens a folder without preparing it: nothing there is an absent folder, a
// link or another type is refused.
template <class Open>
files::Directory openAsItIs(Open open) {
  try {
    return open();
  } catch (const PosixError& error) {
    if (capture_layout::notAFolder(error.code())) unexpectedType();
    throw;
  }
}

}  // namespace tavix::store_folder
