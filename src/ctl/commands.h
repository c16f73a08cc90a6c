#pragma once
// tavix-capturectl's commands other than "events" and "doctor": each runs on
// the capture folder and answers the exit status. Every change goes through
// the store's own operations, under the capture lock, after the folder has
// been checked without touching it.

#include <optional>
#include <string>
#include <vector>

#include "ctl/ctl_common.h"
#include "platform/process.h"
#include "store/hook_capture_store.h"

namespace tavix::CaptureCtl {

// Whether capture is on, the last handshake and event, how much is captured.
int status(const HookCaptureStore& store, bool asJSON, Console& console);

// Switches capture on (creating the folder), keeping the generation unless
// `newGeneration`.
int enable(HookCaptureStore& store, bool newGeneration, bool confirmed, const process::Environment& environment,
           Console& console);

// Switches capture off, keeping what was captured.
int disable(HookCaptureStore& store, bool confirmed, const process::Environment& environment, Console& console);

// Removes every captured conversation and starts a new generation, once
// confirmed.
int clear(HookCaptureStore& store, bool confirmed, const process::Environment& environment, Console& console);

// Removes one conversation's events and ask record.
int deleteConversation(HookCaptureStore& store, const std::string& session, Console& console);

// Says what deleting one conversation would remove, and removes nothing.
int describeDeletion(const HookCaptureStore& store, const std::string& session, Console& console);

// Exit 0 when the stored plug-in version is older than `version`, 1 when not.
int pluginOlder(const HookCaptureStore& store, const std::string& version, Console& console);

struct PageOptions {
  std::vector<std::string> sessions;  // named as "events" names them; none for all
  std::string outputFile;             // empty for standard output
  bool open = false;                  // to a private temporary file, opened in the browser
  std::optional<std::string> since;   // only conversations with events since, until these times
  std::optional<std::string> until;
};

// Writes the conversations as one HTML page, to standard output, to a file
// that is replaced whole once the page is complete, or to a private
// temporary file that the system's opener shows. Without names, every
// conversation, newest first; each is named as "events" names it.
int page(const HookCaptureStore& store, const PageOptions& options, Console& console);

}  // namespace tavix::CaptureCtl
