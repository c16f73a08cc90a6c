#pragma once
// tavix-capturectl doctor: looks, without changing anything, at everything
// capture needs, the most basic first, and names every problem it finds,
// each with its fix:
//   setting    TESSARY_CAPTURE_ROOT, when set, is an absolute path (an empty
//              one names no folder; the plug-in refuses a relative one);
//   folder     there, a real folder (not a link), yours, 0700; its
//              sub-folders and lock file of the right kinds; every folder,
//              record and conversation file in it yours alone (yours, and a
//              file with no other name), as the receiver requires: each
//              one it would refuse is a problem of its own;
//   policy     policy.json readable, capture on (and since when);
//   receiver   the receiver's executable found, and it answers a ping;
//   client     the Claude client does not remember a recent failed start of
//              the receiver (it would not start it again for a while);
//   handshake  a client started the receiver on this folder (when, with
//              which plug-in version); connection.json readable;
//   events     the plug-in's hooks sent events: a hook event after the last
//              handshake, or, when none came yet, one before it (the client
//              checked the server without a conversation) or a handshake
//              made before capture was switched on: waiting for a
//              conversation. Only complete capture_event calls with a hook
//              event name count; calls the model makes do not.
// A check that needs what an earlier one found missing (no folder: no
// records to read; capture off: no events to judge the hooks by) is left
// out; every other check is made.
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
  std::vector<Check> checks;  // in order, the most basic first
  // Set when capture is on and working but no conversation has been filed
  // since the last handshake yet.
  bool waiting = false;
  bool ok() const {
    for (const Check& check : checks) {
      if (!check.ok) return false;
    }
    return true;
  }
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
  // TESSARY_CAPTURE_ROOT as set; nothing when it is not set.
  std::optional<std::string> rootSetting;
  // The Claude client's configuration folder ($CLAUDE_CONFIG_DIR, else
  // ~/.claude), where it remembers servers that failed to start; empty:
  // not looked at.
  std::string clientConfig;
};

// The server name the client gives the plug-in's receiver.
inline constexpr const char* kServerName = "plugin:tavix:capture";
// How long the client remembers a failed start before it tries again.
inline constexpr double kFailedStartSeconds = 15 * 60;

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

// Looks at everything in order. `now`: seconds since 2001-01-01T00:00:00Z.
Report examine(const HookCaptureStore& store, const Places& places, double now);

// Looks and prints: one line per check, then each problem and its fix, or
// one JSON object with `asJSON`, written as status --json writes its own
// (nothing in it can act on a terminal). Answers the exit status.
int run(const HookCaptureStore& store, const Places& places, bool asJSON, CaptureCtl::Console& console);

}  // namespace tavix::Doctor
