#include "receiver/capture_receiver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "json/json.h"
#include "platform/line_buffer.h"
#include "platform/stop_signals.h"
#include "protocol/capture_protocol.h"

namespace tavix::CaptureReceiver {

namespace {

// How much one read asks for; the loop takes whatever a read delivers.
constexpr size_t kReadSize = 256 * 1024;
// Where the input buffer starts when the whole of it cannot be had at once.
constexpr size_t kSmallBuffer = 4 * kReadSize;

}  // namespace

void serve(CaptureProtocol& protocol, int input, int output, const std::function<void()>& beforeRequest) {
  // Reads go straight into one buffer that can hold the longest line plus a
  // read's worth; every line is handed to the protocol where it lies.
  // [lineStart, filled) is the current, unterminated line. Under a memory
  // limit too tight for that buffer, it starts smaller and grows.
  const size_t usable = kLineLimit + kReadSize + 1;
  LineBuffer buffer(usable, kSmallBuffer);
  char* data = buffer.data();
  size_t lineStart = 0;
  size_t filled = 0;
  bool discarding = false;  // skipping the rest of an over-long line
  // Set while the line being skipped is one that memory could not be had
  // for: it is answered when its LF arrives, unless it proves over-long.
  bool starved = false;
  size_t starvedLength = 0;
  // Once a stop is asked for, only what is already written to the input is
  // taken (without waiting), and a reader of the replies that is gone is no
  // failure: the client that asked may have ended.
  bool stopping = false;
  bool readerGone = false;
  std::string reply;
  const std::string replyContext = "a reply to standard output";

  // Writes the reply and its LF, as one write when memory allows.
  auto send = [&] {
    if (readerGone) return;
    try {
      bool joined = true;
      try {
        reply.push_back('\n');
      } catch (const std::bad_alloc&) {
        joined = false;
      }
      files::writeAll(output, reply, replyContext);
      if (!joined) files::writeAll(output, "\n", replyContext);
    } catch (const PosixError&) {
      if (!stop_signals::requested()) throw;
      readerGone = true;
      stopping = true;
    }
  };

  for (;;) {
    if (filled == lineStart && !discarding) {
      lineStart = filled = 0;
      if (!stopping && !stop_signals::requested()) {
        try {
          beforeRequest();
        } catch (const std::bad_alloc&) {
          // Out of memory for the check: the next line boundary checks again.
        }
      }
    } else if (!stopping) {
      // In the middle of a line: wait so that a stop asked for meanwhile is seen.
      stop_signals::waitUntilReadable(input);
    }
    stopping = stopping || stop_signals::requested();
    if (stopping && !files::readableNow(input)) return;
    if (buffer.capacity() - filled < kReadSize) {
      // Move the unfinished line to the front to make room for the next read.
      std::memmove(data, data + lineStart, filled - lineStart);
      filled -= lineStart;
      lineStart = 0;
      if (buffer.capacity() - filled < kReadSize && buffer.capacity() < usable) {
        // Doubling keeps the copying of a long line linear. A growth that
        // fails leaves the buffer as it was; what room there is still serves.
        buffer.grow(std::max(2 * buffer.capacity(), filled + kReadSize));
        data = buffer.data();
      }
      if (filled == buffer.capacity()) {
        // The line fills all the memory there is: it cannot be held. Its
        // rest is skipped, and it is answered when its LF comes.
        starved = true;
        starvedLength = filled;
        discarding = true;
        lineStart = filled = 0;
      }
    }
    ssize_t n = files::readSome(input, data + filled, buffer.capacity() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;  // a signal: a stop asked for is seen above
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking input (a launcher may hand it over so) with nothing
        // in it yet has not ended: wait for more.
        if (stopping) return;
        stop_signals::waitUntilReadable(input);
        continue;
      }
      return;  // an input that fails is treated like one that ended
    }
    if (n == 0) return;  // end of input: an unterminated line is dropped

    const char* end = data + filled + n;
    const char* p = data + filled;
    while (const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) {
      size_t length = static_cast<size_t>(lf - (data + lineStart));
      if (starved) {
        // A line of legal length that could not be held for lack of memory
        // is answered all the same, with an error.
        if (starvedLength + length <= kLineLimit && CaptureProtocol::unreadRequest(reply)) send();
        starved = false;
      } else if (!discarding && length > 0 && length <= kLineLimit) {
        if (protocol.handle(std::string_view(data + lineStart, length), reply)) send();
      }
      // A line over the limit is dropped whole, silently.
      discarding = false;
      p = lf + 1;
      lineStart = static_cast<size_t>(p - data);
    }
    filled = static_cast<size_t>(end - data);
    if (discarding || filled - lineStart > kLineLimit) {
      // Too long already (or not held): forget what it holds and skip to its LF.
      if (starved) starvedLength += filled - lineStart;
      discarding = true;
      lineStart = filled = 0;
    }
  }
}

}  // namespace tavix::CaptureReceiver
