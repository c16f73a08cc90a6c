#pragma once
// tavix-capturectl's "secrets": what looks like a credential in the captured
// conversations, listed for people (masked unless asked) or for scripts, with
// an exit status a hook can act on.

#include <string>
#include <vector>

#include "ctl/ctl_common.h"
#include "store/hook_capture_store.h"

namespace tavix::CaptureCtl {

struct SecretsOptions {
  // The conversations to look in, named as "events" names them; all when empty.
  std::vector<std::string> sessions;
  bool show = false;  // each secret whole, not masked
  bool json = false;  // one JSON object per line
  bool noPager = false;
};

// Lists the likely secrets of each event line, conversation by conversation,
// newest conversation first. Answers 1 (kNo) when it found any, 0 when none.
int secrets(const HookCaptureStore& store, const SecretsOptions& options, Console& console);

}  // namespace tavix::CaptureCtl
