#pragma once
// The first-message ask, as the store's recording uses it (not for callers of
// the store): what a prompt event's text gives the ask, worked out before the
// capture lock, and the decision itself, a pure function of the
// conversation's ask record and the event.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "store/asking.h"
#include "store/hook_event_name.h"

namespace tavix {

// What the ask needs to know about a prompt event's text. It does not depend
// on the folder, so it is worked out before the lock is taken.
struct PreparedPrompt {
  std::string_view visible;  // the prompt's visible text, part of the arguments
  std::string digest;   // its request digest, when the visible text is not empty
  // A failure in working either out, raised by the decision where it uses
  // it: as before, such a failure costs the ask, never the event.
  std::exception_ptr visibleFailure, digestFailure;

  // Nothing for any call but a UserPromptSubmit event with a usable prompt.
  static PreparedPrompt of(CaptureTool tool, json::Node arguments);
  // The same, given the event's "hook_event_name" text as found already.
  static PreparedPrompt of(CaptureTool tool, json::Node arguments, std::optional<std::string_view> hookEventName);
};

// One call as the ask decision sees it.
struct AskEvent {
  CaptureTool tool;
  const std::string& session;  // the client's session key
  json::Node arguments;
  const std::string& generation;  // the capture policy's current generation
  const PreparedPrompt& prompt;
};

// What the decision answers: what to ask (if anything) and the ask record's
// replacement (if it changes). A prompt's new record views the prompt's
// visible text (RecordText::viewOf): it is valid while the event's arguments
// are.
struct AskDecision {
  std::optional<FirstMessageAsk> ask;
  std::optional<Asking> record;
};

// Decides the first-message ask for one call, given the conversation's ask
// record (nothing when it has none; a record of another generation counts as
// none). Reads and writes nothing; throws the prompt's failure when the
// decision needs what failed.
AskDecision decideAsk(std::optional<Asking> current, const AskEvent& event);

}  // namespace tavix
