#pragma once
// tavix-capturectl doctor: looks, without changing anything, at what capture
// needs, in the order it needs it, and names the first thing that stops it,
// with its fix:
//   1. the capture folder: there, a real folder (not a link), yours, 0700;
//      its sub-folders and lock file of the right kinds;
//   2. policy.json: readable, capture on;
//   3. the last handshake: a client started the receiver on this folder
//      (when, with which plug-in version); connection.json readable;
//   4. events since that handshake: a handshake and no event since means no
//      hooks are sending;
//   5. the receiver's executable: found, and answers a ping.
// Later checks are not made once one fails: each assumes the ones before.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ctl/ctl_common.h"
#include "json/json.h"
#include "platform/process.h"
#include "store/hook_capture_store.h"

namespace tavix::Doctor {

// Exit statuses.
inline constexpr int kAllWell = 0;
inline constexpr int kProblem = 1;
inline constexpr int kCouldNotLook = 2;

// One thing looked at. Texts may hold what the folder holds (versions, event
// names): they are made safe for a terminal only when printed.
struct Check {
  std::string name;     // "folder", "policy", "handshake", "events", "receiver"
  bool ok = false;
  std::string found;    // what was found, one line
  std::string problem;  // when not ok: what stops capture
  std::string fix;      // when not ok: what to do about it
  json::Value details = json::Value::object();  // for --json: times, versions, paths
};

struct Report {
  std::string folder;
  std::vector<Check> checks;  // in order; when one failed, it is the last
  bool ok() const { return checks.empty() || checks.back().ok; }
};

// Where to look beyond the capture folder.
struct Places {
  // Where the receiver may be, in order: the first that exists is the one
  // looked at.
  std::vector<std::string> receivers;
  // The plug-in folder that goes with this program, and the marketplace that
  // holds it (installed layout only), for the fix texts; empty when unknown.
  std::string pluginFolder;
  std::string marketplace;
};

// The places for this program: the receiver beside this program's own
// executable (both are built and installed into the same folder), then on
// $PATH; the plug-in that cmake --install put in ../share/tavix-capture, or
// the source tree's plugin/ when this program is in a build folder of it.
Places defaultPlaces(const process::Environment& environment);

// Thrown when doctor could not look: a system error other than a missing
// item (a folder on the way that cannot be searched, an I/O error).
struct CouldNotLook : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Looks at everything in order and stops at the first problem.
Report examine(const HookCaptureStore& store, const Places& places);

// Looks and prints: one line per check, then the problem and its fix, or
// one JSON object with `asJSON`. Answers the exit status.
int run(const HookCaptureStore& store, const Places& places, bool asJSON, CaptureCtl::Console& console);

}  // namespace tavix::Doctor
