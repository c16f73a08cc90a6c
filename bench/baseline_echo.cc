// The least a line-based stdio server can do: read standard input in large
// chunks, find each LF, and answer every line with one fixed reply in one
// write. The pipeline benchmark uses it as the ceiling for one write per reply
// and as the floor for receiving one very long line.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/process.h"

namespace {

constexpr char kReply[] = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";

bool writeAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(1, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  // The same pipe capacity as the receiver asks for.
  tavix::process::enlargePipe(0, 1 << 20);
  std::vector<char> buffer(1 << 20);
  bool lineStarted = false;
  for (;;) {
    ssize_t n = read(0, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) return 0;
    const char* p = buffer.data();
    const char* end = p + n;
    while (p < end) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!lf) {
        lineStarted = true;
        break;
      }
      // Empty lines get no reply, as in the real server.
      if (lineStarted || lf > p) {
        if (!writeAll(kReply, sizeof kReply - 1)) return 1;
      }
      lineStarted = false;
      p = lf + 1;
    }
  }
}
