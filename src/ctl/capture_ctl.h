#pragma once
// tavix-capturectl: lets a person switch capture on and off and see what the
// receiver captured, in the same capture folder the receiver uses.
//
// Every change goes through the store's own operations, under the capture
// lock. Before a change, the folder is checked without touching it (the
// folder and its sub-folders are real folders, the policy can be read), so a
// command that fails leaves the folder as it was. Reading commands (status,
// events, plugin-older) take no lock and create nothing.

#include <string>
#include <vector>

#include "ctl/ctl_common.h"
#include "platform/process.h"

namespace tavix::CaptureCtl {

// Runs the command line (arguments without the program name) and answers the
// exit status. Errors go to console.err as one line each.
int run(const std::vector<std::string>& arguments, const process::Environment& environment, Console& console);

}  // namespace tavix::CaptureCtl
