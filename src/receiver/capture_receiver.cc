#include "receiver/capture_receiver.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "identity/app_identity.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "protocol/capture_protocol.h"

namespace tavix::CaptureReceiver {

namespace {

constexpr const char* kCaptureRootVariable = "TESSARY_CAPTURE_ROOT";
constexpr const char* kDefaultFolderName = "Capture";

// How much one read asks for; the loop takes whatever a read delivers.
constexpr size_t kReadSize = 256 * 1024;

void writeAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PosixError(errno, "couldn't write a reply to standard output");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

HookCaptureStore store(const Environment& environment) {
  auto it = environment.find(kCaptureRootVariable);
  if (it != environment.end()) return HookCaptureStore(it->second);
  return HookCaptureStore(AppIdentity::supportFolder(environment) + "/" + kDefaultFolderName);
}

void serve(CaptureProtocol& protocol, int input, int output, const std::function<void()>& beforeRequest) {
  // The read buffer keeps json::kReadPadding spare bytes after what a read can
  // fill, so a line lying wholly inside it is parsed in place, without a copy.
  std::vector<char> buffer(kReadSize + json::kReadPadding);
  std::string pending;  // the current line, not yet terminated by an LF
  bool discarding = false;
  std::string reply;

  auto answer = [&](std::string_view line) {
    if (protocol.handlePadded(line, reply)) {
      reply.push_back('\n');
      writeAll(output, reply);
    }
  };

  for (;;) {
    if (pending.empty() && !discarding) beforeRequest();
    ssize_t n = ::read(input, buffer.data(), kReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // an input that fails is treated like one that ended
    }
    if (n == 0) return;  // end of input: an unterminated line is dropped

    const char* p = buffer.data();
    const char* end = p + n;
    while (p < end) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = lf ? lf : end;
      size_t length = static_cast<size_t>(stop - p);
      if (!discarding) {
        if (pending.size() + length > kLineLimit) {
          // Over the limit: the whole line is dropped, silently.
          pending.clear();
          discarding = true;
        } else if (lf && pending.empty()) {
          if (length > 0) answer(std::string_view(p, length));
        } else {
          pending.append(p, length);
          if (lf) {
            pending.reserve(pending.size() + json::kReadPadding);
            answer(pending);
          }
        }
      }
      if (!lf) break;
      pending.clear();
      discarding = false;
      p = lf + 1;
    }
    if (pending.capacity() > kReadSize && pending.empty()) {
      // Give back the memory of a long line once it has been handled.
      std::string().swap(pending);
    }
  }
}

}  // namespace tavix::CaptureReceiver
