#pragma once
// A seam through which tests make the platform layer's system calls fail, one
// chosen call at a time: every such call asks the active fault plan first.
// In production no plan is ever set, and the question costs one load of a
// pointer and a branch the processor always predicts.

#include <cstdint>

namespace tavix::files {

// The kinds of system call the platform layer makes.
enum class Call : uint8_t {
  Status,       // lstat, stat, fstat, fstatat
  Open,         // open, openat (files, folders and the lock file)
  MakeFolder,   // mkdir
  Permissions,  // fchmod, chmod
  Lock,         // flock
  Read,         // read, pread, getdents64, readdir
  Write,        // write
  Truncate,     // ftruncate
  Close,        // a close whose answer matters (before a rename)
  Rename,       // rename
  Remove,       // unlink, unlinkat, rmdir
  Poll,         // poll (a look at whether a descriptor is ready)
  Start,        // pipe, fork, posix_spawn, execv: starting another program
  Wait,         // waitpid
};

const char* callName(Call call);

// What a plan answers for one call: run it as it is, fail it with an errno
// (without running it), or, for a read or write, move fewer bytes than asked.
inline constexpr int kRunCall = 0;
inline constexpr int kShortCount = -1;

class FaultPlan {
 public:
  virtual ~FaultPlan() = default;
  // Asked before each call; answers kRunCall, kShortCount or an errno (> 0).
  virtual int before(Call call) = 0;
};

// Makes `plan` (not owned) the active plan; nullptr removes it. For tests only.
void setFaultPlan(FaultPlan* plan);

namespace detail {
extern FaultPlan* activeFaultPlan;
}

// What the active plan answers for the call; kRunCall when there is none.
inline int plannedFault(Call call) {
  FaultPlan* plan = detail::activeFaultPlan;
  if (__builtin_expect(plan == nullptr, 1)) return kRunCall;
  return plan->before(call);
}

}  // namespace tavix::files
