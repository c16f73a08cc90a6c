#pragma once
// A real capture folder for the store's own tests, and the checks they share.
// Header only: it uses the store, which only the store's test program links.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "digest/capture_digest.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "store/hook_capture_store.h"
#include "temp_dir.h"

namespace tavix::testing {

// The names in a folder, hidden ones too.
inline std::set<std::string> names(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& entry : files::listDirectory(folder, false)) out.insert(entry.name);
  return out;
}

// A prepared capture folder, "Capture" in a temporary folder.
struct StoreFolder {
  TempDir dir;
  HookCaptureStore store{dir / "Capture"};
  std::string events = store.eventsDirectory();
  std::string sessions = store.sessionsDirectory();

  StoreFolder() { store.prepare(); }

  // A conversation: its event file and, unless told otherwise, its ask record;
  // answers the file name stem the store gives the key.
  std::string conversation(const std::string& key, bool withRecord = true) {
    const std::string stem = CaptureDigest::string(key);
    writeFile(events + "/" + stem + ".jsonl", "{}\n");
    if (withRecord) writeFile(sessions + "/" + stem + ".json", "{}");
    return stem;
  }
};

// Runs `action` in a forked child that cannot write a single byte to any file
// (a file-size limit of zero, with SIGXFSZ ignored), and stores the child's
// wait status. The child exits 7 when the action throws FileWriteError, 8 on
// any other exception, and 0 when it returns. Call it inside
// ASSERT_NO_FATAL_FAILURE.
inline void runWithoutFileWrites(const std::function<void()>& action, int& status) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {0, 0};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      action();
    } catch (const FileWriteError&) {
      ::_exit(7);
    } catch (...) {
      ::_exit(8);
    }
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace tavix::testing
