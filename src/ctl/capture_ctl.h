#pragma once
// tavix-capturectl: lets a person switch capture on and off and see what the
// receiver captured, in the same capture folder the receiver uses.
//
// Every change goes through the store's own operations, under the capture
// lock. Before a change, the folder is checked without touching it (the
// folder and its sub-folders are real folders, the policy can be read), so a
// command that fails leaves the folder as it was. Reading commands (status,
// events, plugin-older) take no lock and create nothing.

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "store/hook_capture_store.h"

namespace tavix::CaptureCtl {

// Exit statuses.
inline constexpr int kDone = 0;
inline constexpr int kNo = 1;  // plugin-older: not older; clear: not confirmed
inline constexpr int kFailed = 2;

// What a command gets from the process around it.
struct Console {
  std::ostream& out;
  std::ostream& err;
  // The current time, seconds since 2001-01-01T00:00:00Z.
  std::function<double()> now;
  // Asks the person a yes/no question; nothing when nobody can be asked
  // (standard input is not a terminal).
  std::function<std::optional<bool>(const std::string& question)> confirm;
  // Polled while following events; true ends the command.
  std::function<bool()> stopRequested;
  std::chrono::milliseconds pollInterval{200};
};

// Runs the command line (arguments without the program name) and answers the
// exit status. Errors go to console.err as one line each.
int run(const std::vector<std::string>& arguments, const process::Environment& environment, Console& console);

// The session digest that a command line names: a session key is digested; a
// text of 64 lower-case hexadecimal digits is taken as a digest itself, unless
// no conversation has that digest while one has it as its key's digest.
std::string resolveSession(const HookCaptureStore& store, const std::string& keyOrDigest);

// A point in time as local time, "2025-01-02 14:03:12" (with the zone's
// abbreviation after it when `withZone`).
std::string localTime(double at, bool withZone = false);

// A byte count for people: "812 bytes", "3.4 KB", "12.0 MB".
std::string byteSize(int64_t bytes);

}  // namespace tavix::CaptureCtl
