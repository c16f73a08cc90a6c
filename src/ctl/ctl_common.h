#pragma once
// What every part of tavix-capturectl shares: its name and exit statuses,
// the errors that end a command, the console a command writes to, and how
// texts from the capture folder are shown on a terminal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "store/capture_layout.h"

namespace tavix::CaptureCtl {

inline constexpr const char* kProgram = "tavix-capturectl";

// Exit statuses.
inline constexpr int kDone = 0;
inline constexpr int kNo = 1;  // plugin-older: not older; clear: not confirmed
inline constexpr int kFailed = 2;
inline constexpr int kInterrupted = 130;  // Ctrl-C at a question, as shells report SIGINT

// Characters of a prompt or tool input shown on one event line when the
// output is not a terminal (on a terminal, the line fits its width instead).
inline constexpr size_t kExcerptCharacters = 72;
// Digits of a session digest shown to people; more when two conversations
// share them.
inline constexpr size_t kShortDigest = 8;
// What the store keeps (its retention), said in status and in the help.
using capture_layout::kKeptConversations;
using capture_layout::kKeptDays;

// A failure explained in this program's words.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Standard output's reader went away: the output ends there, quietly.
struct ReaderGone {};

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
  // A follower's wait between two looks: waits up to `interval` and answers
  // whether standard output's reader has gone meanwhile (a closed pipe, a
  // terminal hung up), so that a follower nobody reads ends at once.
  std::function<bool(std::chrono::milliseconds interval)> waitWatchingOutput = [](std::chrono::milliseconds interval) {
    std::this_thread::sleep_for(interval);
    return false;
  };
};

// A path or name from the capture folder as a terminal may show it.
std::string shown(std::string_view name);

// A text stored in the capture folder (a generation, a plug-in version, an
// event's name), shown as event texts are: on one line, without controls,
// cut when it is long.
std::string field(std::string_view text);

// A message for standard error, each of its lines made safe to show: paths
// in it come from the folder or the environment.
std::string shownMessage(std::string_view message);

// What a person typed, quoted, as it may be shown on a terminal.
std::string typedText(std::string_view typed);

// "1 event", "2 events".
std::string plural(int64_t count, const char* one, const char* many);

// Flushes standard output: throws ReaderGone when its reader has gone away,
// a Failure when it could not be written otherwise.
void checkOutput(Console& console);

}  // namespace tavix::CaptureCtl
