#pragma once
// Captured conversations as one self-contained HTML page, for a person who
// wants to see exactly what the receiver kept before anything is sent for
// review.
//
// Everything captured is treated as hostile text: every byte is shown as
// text, never as markup, and the page loads nothing (its content security
// policy forbids scripts and every fetch). The page is written as the event
// files are read, one event at a time, so its cost grows with the size of
// the conversations and its memory with the largest event.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/captured_events.h"

namespace tavix::ConversationPage {

// What a conversation's header and the index say of it, found in one quick
// read of its event file (to the size it has when it is opened): its first
// and last times, how many prompts, and the hook's bookkeeping fields that
// every event of it repeats, taken from the first event that has them.
struct Summary {
  std::optional<double> first, last;  // seconds since 2001-01-01T00:00:00Z
  int64_t turns = 0;                  // prompts the person sent
  std::string sessionKey;             // tavix_session_key, the client's session id
  std::string cwd;                    // the folder the client ran in
  std::string bridge;                 // tavix_bridge: which client and how
  std::string transcriptPath;         // the client's own transcript
  std::string agentId;                // agent_id, empty on the main thread
  // What looks like a credential in its event lines, found as "secrets"
  // finds it (in each line as stored): how many, and the first few, each
  // with the line it is on (counted from 0) and what it looks like.
  struct Secret {
    int64_t line = 0;
    std::string rule;
  };
  int64_t secretCount = 0;
  std::vector<Secret> secrets;
};
// With `lookForSecrets`, the likely secrets too.
Summary summarise(const CapturedEvents::FolderReader& events, const CapturedEvents::Conversation& conversation,
                  bool lookForSecrets = true);

// The last part of a folder's path ("project" of "/home/me/project/").
std::string projectName(std::string_view cwd);

// One conversation on the page, named as "tavix-capturectl events" names it.
struct Entry {
  CapturedEvents::Conversation conversation;  // its event file as it was listed
  std::string name;                           // the abbreviated digest people see
  std::string label;                          // what it is about (its first prompt); may be empty
  Summary summary;                            // as summarise() found it
};

struct Options {
  double now = 0;  // when the page is made, seconds since 2001-01-01T00:00:00Z
  std::string folder;  // the capture folder, said at the top
  // A text with more characters than this is cut on the page, which then
  // says how many were left out.
  size_t longestText = 100000;
  // Likely secrets in the texts shown are marked, and a notice ahead of the
  // conversations lists the events they are in (from each Entry's summary).
  bool markSecrets = true;
};

// Receives the page in pieces, in order.
using Sink = std::function<void(std::string_view)>;

// Writes the page for the conversations, in the order given; a page for more
// than one starts with an index. Each event file is read line by line from
// the folder `events` (held by descriptor), by its name, never through a
// link: a file swapped for a link or for anything but a regular file fails
// with the store's unexpected-file-type message. A conversation whose file is
// gone meanwhile is shown as empty. Answers the number of events shown.
int64_t write(const CapturedEvents::FolderReader& events, const std::vector<Entry>& conversations,
              const Options& options, const Sink& sink);

// Appends captured bytes as HTML text: the five characters that mean markup
// (& < > " ') as references, bytes that are not UTF-8 as U+FFFD, control
// characters (other than tab and line feed) and the bidirectional controls
// that reorder text as visible marks ("␛", "U+202E") in a marked span. CR LF
// stays a line break.
void appendText(std::string& out, std::string_view bytes);

// The same as a new string.
std::string text(std::string_view bytes);

}  // namespace tavix::ConversationPage
