#pragma once
// The process's spine: the serve loop that cuts standard input into request
// lines.

#include <cstddef>
#include <functional>

namespace tavix {

class CaptureProtocol;

namespace CaptureReceiver {

// The most a request line may hold, its LF excluded.
inline constexpr size_t kLineLimit = 8'000'000;

// Reads `input` until its end, hands every complete line to the protocol and
// writes each reply with one LF. `beforeRequest` runs at every line boundary,
// just before the next read. A non-blocking input or output is waited on.
// Throws PosixError when a reply cannot be written. A line that memory runs
// out for, even before it is whole, is still answered (with an error), and
// the loop goes on with the next.
//
// Once a stop is asked for (stop_signals), the lines already written to
// `input` are still handled, read without waiting; then serve returns. Their
// replies are written while the reader is there; one that is gone is then no
// failure.
void serve(CaptureProtocol& protocol, int input, int output, const std::function<void()>& beforeRequest);

}  // namespace CaptureReceiver
}  // namespace tavix
