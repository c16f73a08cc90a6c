#pragma once
// tavix-capturectl's "events": the captured events listed for people or
// scripts, all of them, the last few, or followed as they are filed.

#include <cstddef>
#include <optional>
#include <string>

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
};

// Lists (and with `follow`, follows) the events the options choose; answers
// the exit status.
int events(const HookCaptureStore& store, const EventsOptions& options, Console& console);

}  // namespace tavix::CaptureCtl
