/*
 * Holds the fault plan that plannedFault consults, and gives each Call kind a short name for
 * messages.
 */
#include "platform/fault_injection.h"

namespace tavix::files {

namespace detail {
// Stays null unless a test sets a plan; setFaultPlan only swaps the pointer, never deleting the
// old plan.
FaultPlan* activeFaultPlan = nullptr;
}

void setFaultPlan(FaultPlan* plan) { detail::activeFaultPlan = plan; }

const char* callName(Call call) {
  switch (call) {
    case Call::Status: return "status";
    case Call::Open: return "open";
    case Call::MakeFolder: return "make folder";
    case Call::Permissions: return "permissions";
    case Call::Lock: return "lock";
    case Call::Read: return "read";
    case Call::Write: return "write";
    case Call::Truncate: return "truncate";
    case Call::Close: return "close";
    case Call::Rename: return "rename";
    case Call::Remove: return "remove";
    case Call::Poll: return "poll";
    case Call::Start: return "start";
    case Call::Wait: return "wait";
  }
  // Reached only for a value matching no enumerator, such as an integer cast to Call.
  return "?";
}

}  // namespace tavix::files
