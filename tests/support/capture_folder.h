#pragma once
// A real capture folder for tests, and the checks they share. Header only: it
// uses the store, which the support library does not link.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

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

// The lines of a text, without their line feeds; a last line without one
// counts too.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A capture folder, "Capture" in a temporary folder, for the store's own
// tests and for tests that run the receiver on it (TESSARY_CAPTURE_ROOT=root).
// Nothing is on disk until a test asks: prepare() makes the tree as the
// store does, enable() writes the policy.
struct CaptureFolder {
  TempDir dir;
  std::string root = dir / "Capture";
  std::string events = root + "/events";
  std::string sessions = root + "/sessions";
  HookCaptureStore store{root};

  // The folder tree as the store makes it before a locked operation.
  void prepare() { store.prepare(); }

  // Writes the policy with capture on (or off) in `generation`, as the
  // desktop application does, making the folder if needed.
  void enable(const std::string& generation = "g1", bool enabled = true, const std::string& enabledAt = "0") {
    std::filesystem::create_directories(root);
    writeFile(store.policyURL(), std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"generation":")" +
                                     generation + R"(","enabledAt":)" + enabledAt + "}");
  }

  std::string eventFile(const std::string& session) const {
    return events + "/" + CaptureDigest::string(session) + ".jsonl";
  }
  std::string recordPath(const std::string& session) const {
    return sessions + "/" + CaptureDigest::string(session) + ".json";
  }
  // The conversation's event lines; none when it has no event file.
  std::vector<std::string> eventLines(const std::string& session) const {
    struct stat st;
    if (::lstat(eventFile(session).c_str(), &st) != 0) return {};
    return lines(readFile(eventFile(session)));
  }

  // A conversation in a prepared folder: its event file and, unless told
  // otherwise, its ask record; answers the file name stem the store gives the key.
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
