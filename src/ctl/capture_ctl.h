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
inline constexpr int kInterrupted = 130;  // Ctrl-C at a question, as shells report SIGINT

// Thrown by Console::confirm when the person pressed Ctrl-C instead of
// answering, and by a listing that Ctrl-C interrupted.
struct Interrupted {};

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
  // The terminal's width in columns when standard output is a terminal; 0
  // when it is not (nothing is cut to fit then).
  size_t width = 0;
  // Sends everything written to `out` from now on through the pager, when
  // standard output is a terminal and a pager is set; may do nothing.
  std::function<void()> page = [] {};
  // Whether standard output's reader has gone away (a closed pipe), so that a
  // failed write is the end of the output rather than an error.
  std::function<bool()> readerGone = [] { return false; };
};

// Runs the command line (arguments without the program name) and answers the
// exit status. Errors go to console.err as one line each.
int run(const std::vector<std::string>& arguments, const process::Environment& environment, Console& console);

// The session digest that a command line names, as one of:
//  - the session key of a conversation in the folder;
//  - 4 to 64 hexadecimal digits that begin the digest of exactly one
//    conversation (an abbreviated digest, as "events" shows them);
//  - any other session key, whose conversation need not exist yet.
// Hexadecimal digits that begin no digest, or several, fail with a message
// that says so and names the candidates.
std::string resolveSession(const HookCaptureStore& store, const std::string& keyOrDigest);

// A point in time given on the command line (--since), as seconds since 2001:
// a duration before `now` ("90s", "15m", "1h30m", "2d", "1w", with an
// optional " ago"), "today", "yesterday", or a local time "2025-03-04",
// "2025-03-04 10:12[:46[.250]]", "10:12[:46]" (today), or ISO 8601 with a
// zone ("2025-03-04T09:12:46Z", "2025-03-04T09:12:46.250Z", "...+01:00").
// Nothing when the text is none of these.
std::optional<double> parseTime(std::string_view text, double now);

// A point in time as ISO 8601 in UTC to the millisecond (cut, not rounded),
// "2025-03-04T09:12:46.250Z"; nothing when it is not a representable time.
std::optional<std::string> isoTime(double at);

// Help text re-wrapped to `width` columns: a line that is too long breaks
// between words, and its continuation lines start under its description
// column (or its own indentation).
std::string wrapText(std::string_view text, size_t width);

// A point in time as local time, "2025-01-02 14:03:12" (with the zone's
// abbreviation after it when `withZone`).
std::string localTime(double at, bool withZone = false);

// A byte count for people: "812 bytes", "3.4 KB", "12.0 MB".
std::string byteSize(int64_t bytes);

}  // namespace tavix::CaptureCtl
