#include "platform/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace tavix::stop_signals {
namespace {

// The first stop signal received, and one bit for each kind received.
volatile sig_atomic_t stopSignal = 0;
volatile sig_atomic_t received = 0;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

int bitOf(int signal) { return signal == SIGINT ? 1 : signal == SIGTERM ? 2 : 4; }

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

void onStop(int signal) {
  if (received & bitOf(signal)) {
    // The same kind twice: end now. The stop signals are blocked while a
    // handler runs, so the default action takes this one as soon as it returns.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  // No other stop handler runs meanwhile (each blocks them all), so this
  // read-modify-write is not interrupted by another.
  received = received | bitOf(signal);
  if (stopSignal == 0) stopSignal = signal;
}

}  // namespace

void install() {
  struct sigaction action = {};
  action.sa_handler = onStop;
  // One handler at a time: the second signal of a kind is the one that ends the process.
  action.sa_mask = stopSet();
  action.sa_flags = 0;
  for (int signal : kStopSignals) ::sigaction(signal, &action, nullptr);
  // Only now, with the handlers in place, are they let in: a stop that came
  // while an earlier image was starting this one has waited for this.
  sigset_t stops = stopSet();
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

bool requested() { return stopSignal != 0; }

void waitUntilReadable(int fd) {
  pollfd ready{fd, POLLIN, 0};
#ifdef __linux__
  // The stop signals are held back from the check of the flag until the wait
  // has begun (ppoll lets them in atomically), so that one arriving in between
  // ends the wait instead of being noticed only after it.
  sigset_t stops = stopSet(), previous;
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  while (stopSignal == 0 && ::ppoll(&ready, 1, nullptr, &previous) < 0 && errno == EINTR) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#else
  while (stopSignal == 0 && ::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
#endif
}

HeldBack::HeldBack() {
  sigset_t stops = stopSet();
  pthread_sigmask(SIG_BLOCK, &stops, &previous_);
}

HeldBack::~HeldBack() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

bool HeldBack::stopAsked() const {
  if (stopSignal != 0) return true;
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int signal : kStopSignals) {
    if (sigismember(&pending, signal) == 1) return true;
  }
  return false;
}

}  // namespace tavix::stop_signals
