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
// just before the next read. Throws PosixError when a reply cannot be written.
void serve(CaptureProtocol& protocol, int input, int output, const std::function<void()>& beforeRequest);

}  // namespace CaptureReceiver
}  // namespace tavix
