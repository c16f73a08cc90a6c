#include "platform/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <initializer_list>

namespace tavix::stop_signals {
namespace {

volatile sig_atomic_t stopSignal = 0;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onStop(int signal) {
  if (stopSignal != 0) {
    // Asked twice: end now. The stop signals are blocked while a handler
    // runs, so the default action takes this one as soon as it returns.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  stopSignal = signal;
}

}  // namespace

void install() {
  struct sigaction action = {};
  action.sa_handler = onStop;
  // One handler at a time: the signal that comes second is the one that ends the process.
  sigemptyset(&action.sa_mask);
  for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
  action.sa_flags = 0;
  for (int signal : kStopSignals) ::sigaction(signal, &action, nullptr);
}

bool requested() { return stopSignal != 0; }

void waitUntilReadable(int fd) {
  pollfd ready{fd, POLLIN, 0};
#ifdef __linux__
  // The stop signals are held back from the check of the flag until the wait
  // has begun (ppoll lets them in atomically), so that one arriving in between
  // ends the wait instead of being noticed only after it.
  sigset_t stops, previous;
  sigemptyset(&stops);
  for (int signal : kStopSignals) sigaddset(&stops, signal);
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  while (stopSignal == 0 && ::ppoll(&ready, 1, nullptr, &previous) < 0 && errno == EINTR) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#else
  while (stopSignal == 0 && ::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
#endif
}

}  // namespace tavix::stop_signals
