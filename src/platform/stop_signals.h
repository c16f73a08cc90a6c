#pragma once
// The request to stop that a client sends when it ends a server: SIGINT,
// SIGTERM or SIGHUP. The first one only asks the process to stop (it finishes
// what it has been given, then ends). A second signal of a kind already
// received ends it at once, by the signal's default action; one of another
// kind changes nothing, since a client may send two kinds for one stop (the
// Claude client sends SIGINT, then SIGTERM about 100 ms later, then SIGKILL).

#include <signal.h>

namespace tavix::stop_signals {

// Installs the handlers, then lets the stop signals in: one that was held
// back across the exec that started this image (see HeldBack) is taken now,
// as a stop. They interrupt blocking calls (no SA_RESTART); the file layer
// retries those, the waits below end.
void install();

// Whether a stop has been asked for.
bool requested();

// Waits until the descriptor has something to read (or has ended or failed),
// or a stop is asked for, even one that arrives just as the wait begins.
void waitUntilReadable(int fd);

// Holds the stop signals back while it lives: one that arrives stays pending
// instead of being handled. Across execv(2) the new image inherits both the
// held-back signals and the pending ones, and takes them when its install()
// has put its handlers in place; without this, a stop arriving before then
// would find the default action and kill the new image before it answered
// what had been written to it. Destroying it lets them in again here, and a
// pending one is handled then.
class HeldBack {
 public:
  HeldBack();
  ~HeldBack();
  HeldBack(const HeldBack&) = delete;
  HeldBack& operator=(const HeldBack&) = delete;

  // Whether a stop has been asked for, handled before the signals were held
  // back or pending since.
  bool stopAsked() const;

 private:
  sigset_t previous_;  // the signal mask to restore
};

}  // namespace tavix::stop_signals
