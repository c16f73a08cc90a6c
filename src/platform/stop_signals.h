#pragma once
// The request to stop that a client sends when it ends a server: SIGINT,
// SIGTERM or SIGHUP. The first one only asks the process to stop (it finishes
// what it has been given, then ends); a second one ends it at once, by the
// signal's default action.

namespace tavix::stop_signals {

// Installs the handlers. They interrupt blocking calls (no SA_RESTART); the
// file layer retries those, the waits below end.
void install();

// Whether a stop has been asked for.
bool requested();

// Waits until the descriptor has something to read (or has ended or failed),
// or a stop is asked for, even one that arrives just as the wait begins.
void waitUntilReadable(int fd);

}  // namespace tavix::stop_signals
