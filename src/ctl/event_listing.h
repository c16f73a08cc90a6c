#pragma once
// tavix-capturectl's "events": the captured events listed for people or
// scripts, all of them, the last few, or followed as they are filed.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ctl/ctl_common.h"
#include "store/hook_capture_store.h"

namespace tavix::CaptureCtl {

struct EventsOptions {
  std::optional<std::string> session;
  bool follow = false;
  bool json = false;
  bool noPager = false;
  std::optional<size_t> lines;
  std::optional<std::string> since;
  std::optional<std::string> until;
  // Only events with a text (any string in the event) that this regular
  // expression matches; `ignoreCase` matches letters in either case.
  std::optional<std::string> grep;
  bool ignoreCase = false;
  // Only events of these kinds, as the event column names them
  // ("UserPromptSubmit", "first message", "review"), in any case.
  std::vector<std::string> kinds;
  // Each conversation's events from its last to its first.
  bool reverse = false;
};

// Lists (and with `follow`, follows) the events the options choose; answers
// the exit status.
int events(const HookCaptureStore& store, const EventsOptions& options, Console& console);

}  // namespace tavix::CaptureCtl
