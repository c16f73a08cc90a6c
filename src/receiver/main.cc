// tavix-capture: the capture receiver. A Claude client starts it as a local
// tool server and talks to it with newline-delimited JSON-RPC on stdin/stdout.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include "platform/process.h"
#include "protocol/capture_protocol.h"
#include "receiver/capture_receiver.h"
#include "receiver/receiver_binary.h"

namespace {

// A closed standard descriptor would let the next file we open take its
// number: a capture file that became descriptor 1 would receive replies.
// Each closed one is opened on /dev/null before anything else is opened.
void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

void reportWriteFailure(const char* what) {
  std::string line = std::string("tavix-capture: ") + what + "\n";
  ssize_t ignored = write(2, line.data(), line.size());
  (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return 2;
  openStandardDescriptors();
  // A reader that closed the pipe makes the write fail with EPIPE, which is
  // reported, instead of killing the process silently.
  signal(SIGPIPE, SIG_IGN);

  tavix::ReceiverProcess::startUp(argc, argv);
  tavix::HookCaptureStore store = tavix::CaptureReceiver::store(tavix::process::currentEnvironment());
  tavix::CaptureProtocol protocol(store);
  try {
    tavix::CaptureReceiver::serve(protocol, 0, 1, tavix::ReceiverProcess::beforeRequest);
  } catch (const std::exception& e) {
    reportWriteFailure(e.what());
    return 1;
  }
  return 0;
}
