#pragma once
// Reading the event files of a capture folder without changing anything:
// which conversations there are (newest first), their lines, and a short,
// terminal-safe summary of one event for people.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/folder_reader.h"
#include "platform/files.h"
#include "json/json.h"
#include "store/hook_capture_store.h"

namespace tavix::CapturedEvents {

// One conversation's event file.
struct Conversation {
  std::string digest;   // the session digest, the file's stem
  std::string path;     // events/<digest>.jsonl
  double modified = 0;  // when its last event was filed
  std::string name;     // the file's name in "events"
  ItemState state;      // its identity and size when it was listed
};

// The conversations in the "events" folder, most recently active first.
// Any entry named like an event file that is not a regular file fails with
// the store's unexpected-file-type message; other entries (temporary files
// and the like), and files removed meanwhile, are ignored. An absent folder
// has none.
std::vector<Conversation> conversations(const FolderReader& events);
// The same, with the capture folder and "events" opened for this listing.
std::vector<Conversation> conversations(const HookCaptureStore& store);

// The event files of the "events" folder, each handed to `found` with its
// state as it is listed, in the order the file system lists them; the same
// files as conversations() finds, with the same failure, but neither named
// nor sorted: for a follower that looks at all of them often.
void forEachEventFile(const FolderReader& events,
                      const std::function<void(std::string_view name, const ItemState& state)>& found);
// The conversation of an event file so found.
Conversation conversation(const FolderReader& events, std::string_view name, const ItemState& state);

// The capture folder's sub-folder `name` ("events", "sessions"), opened by
// descriptor from the capture folder; absent when either is missing.
FolderReader openSubfolder(const HookCaptureStore& store, const std::string& name);

// Where reading one conversation's event file stands, kept between reads
// without holding the file open: which file was read (its identity and its
// first bytes), how far, and the start of a line whose LF has not been
// written yet. A follower keeps one per conversation.
class EventCursor {
 public:
  // Hands every complete line added to the file since the last call to
  // `line` (without its LF) and answers how many there were. `listed` is the
  // file's state from the listing: when it is the file read before, its size
  // is what was read and it was not written since, nothing is opened or read. Another file under
  // the same name (removed and filed anew, or replaced: a different
  // identity, different first bytes, or shorter than what was read) is read
  // from its start, as tail -F does; a line still being written that was
  // cut back is forgotten. Nothing past `upTo` bytes is read: a command that
  // reads a file more than once passes the size it listed, so that every
  // pass ends where the first did however the file grows meanwhile.
  size_t readNew(const FolderReader& events, const Conversation& listed,
                 const std::function<void(std::string_view)>& line,
                 int64_t upTo = std::numeric_limits<int64_t>::max());

  // Whether the file listed with this state is the one read, as far as it
  // was read and not written since: then readNew would read nothing.
  bool unchanged(const ItemState& listed) const {
    return read_ && read_->sameItem(listed) && listed.size == offset_ && listed.modified == read_->modified;
  }

  // Whether the bytes read end inside a line (one still being written, or
  // torn by a writer that was killed).
  bool insideLine() const { return !partial_.empty(); }

 private:
  void restart(const ItemState& state);

  std::optional<ItemState> read_;  // the file read, and its size when last read
  int64_t offset_ = 0;             // bytes read from it
  std::string head_;               // its first bytes, up to a few hundred
  std::string partial_;
};

// Counts of what the folder holds.
struct Totals {
  int64_t conversations = 0;
  int64_t events = 0;  // complete lines in all event files
  int64_t bytes = 0;   // size of all event files
};
Totals totals(const FolderReader& events);
Totals totals(const HookCaptureStore& store);

// One event line as people see it.
struct EventSummary {
  std::optional<double> at;  // seconds since 2001-01-01T00:00:00Z
  std::string tool;
  std::string hookEvent;  // empty when the call named none
  std::string kind;       // what the event column shows: the hook event, "first message", "review"
  std::string excerpt;    // already cleaned and cut
  bool asked = false;     // Tavix asked the model for the person's message
  bool readable = true;   // false when the line is not a JSON object
};
EventSummary summarise(std::string_view line, size_t excerptCharacters);
EventSummary summarise(const json::Value& event, size_t excerptCharacters);

// What a conversation is about, for its heading: the visible text of its
// first prompt that the person wrote (not an automatic continuation), else
// the excerpt of its first event with one; cleaned and cut like an excerpt.
// Empty when the file holds nothing to show or is gone.
// Nothing past `upTo` bytes is read.
std::string firstPrompt(const FolderReader& events, const std::string& name, size_t characters,
                        int64_t upTo = std::numeric_limits<int64_t>::max());

// The text that best says what an event was about: a prompt as the person
// saw it (without the reminder blocks in front of it), "tool: input" for a
// tool event (the tool's main argument: Grep's pattern, Bash's command, Read's
// file), a first message, a review request or the assistant's last message;
// empty when there is none.
std::string excerptText(const json::Value& arguments);

// The text made safe and short for one terminal line: control characters,
// line breaks and bidirectional overrides become spaces, runs of white space
// become one space, the ends are trimmed, and a text longer than
// `characters` user-perceived characters is cut and ends with "…".
std::string oneLine(std::string_view text, size_t characters);

// A name or path from the capture folder (a file name, a folder's path, an
// identifier stored there) made safe to show on a terminal: bytes that are
// not UTF-8, and every character that oneLine would not show (controls, line
// and paragraph separators, bidirectional overrides), become U+FFFD; nothing
// else changes, so that a hostile name is never shown as another plausible
// one.
std::string shownName(std::string_view text);

// A JSON text made safe to write to a terminal without changing the value it
// stands for: bytes that are not UTF-8 become U+FFFD, tabs and CRs between
// tokens become spaces, and DEL, the C1 controls and the bidirectional
// overrides and isolates (which can only stand inside strings) are written
// as \u escapes.
std::string terminalSafeJSON(std::string_view json);

// A one-line text cut to at most `columns` terminal columns, ending with "…"
// when cut; never splits a character (wide characters take two columns).
std::string fitColumns(std::string_view text, size_t columns);

}  // namespace tavix::CapturedEvents
