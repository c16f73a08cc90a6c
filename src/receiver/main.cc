// tavix-capture: the capture receiver. A Claude client starts it as a local
// tool server and talks to it with newline-delimited JSON-RPC on stdin/stdout.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <string>

#include "identity/app_identity.h"
#include "platform/large_blocks.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "protocol/capture_protocol.h"
#include "receiver/capture_receiver.h"
#include "receiver/receiver_binary.h"

// Large blocks (a long request line's strings, the JSON reader's buffers) are
// mapped on their own, on huge pages where the system has them; smaller ones
// come from malloc as usual. Sanitizer builds keep their own allocator.
#if TAVIX_REPLACE_OPERATOR_NEW
void* operator new(size_t size) { return tavix::memory::allocateBlockOrThrow(size); }
void* operator new[](size_t size) { return tavix::memory::allocateBlockOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return tavix::memory::allocateBlock(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return tavix::memory::allocateBlock(size); }
void operator delete(void* p) noexcept { tavix::memory::releaseBlock(p); }
void operator delete[](void* p) noexcept { tavix::memory::releaseBlock(p); }
void operator delete(void* p, size_t) noexcept { tavix::memory::releaseBlock(p); }
void operator delete[](void* p, size_t) noexcept { tavix::memory::releaseBlock(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { tavix::memory::releaseBlock(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { tavix::memory::releaseBlock(p); }
#endif

namespace {

// One line on standard error, after the program's name.
void reportLine(const char* what) {
  std::string line = std::string("tavix-capture: ") + what + "\n";
  ssize_t ignored = write(2, line.data(), line.size());
  (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
  // Without any argument there is no program name to restart from. (Linux
  // hands a program started with an empty argument list one empty argument.)
  if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return 2;
  // A closed standard descriptor would let the next file opened take its
  // number: a capture file that became descriptor 1 would receive replies.
  // Each closed one is opened on /dev/null before anything else is opened;
  // replies to a closed output then fail at their first write.
  tavix::process::openClosedStandardDescriptors();
  // When standard input is a pipe, let it hold a megabyte instead of the
  // usual 64 KiB: a client writing a long request line then blocks far less
  // often, and keeps writing while this process takes in what came before.
  tavix::process::enlargePipe(0, 1 << 20);
  // A reader that closed the pipe makes the write fail with EPIPE, which is
  // reported, instead of killing the process silently. A file-size limit
  // makes a write fail with EFBIG, an ordinary failure of that one request.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // A client ends its server with SIGINT, SIGTERM or SIGHUP, possibly right
  // after writing its last requests: those are still handled.
  tavix::stop_signals::install();

  tavix::ReceiverProcess::startUp(argc, argv);
  const tavix::process::Environment environment = tavix::process::currentEnvironment();
  tavix::HookCaptureStore store(tavix::AppIdentity::captureFolder(environment));
  if (!store.namesFolder()) {
    // An empty setting names no folder (the store refuses it rather than
    // take the working directory): every request that needs the folder is
    // answered with an error, and this line says why.
    reportLine((std::string(tavix::AppIdentity::kCaptureRootVariable) +
                        " is set but empty, which names no capture folder: nothing is captured. Set it to an "
                        "absolute path, or unset it to use the default folder.")
                           .c_str());
  }
  tavix::CaptureProtocol protocol(store);
  try {
    tavix::CaptureReceiver::serve(protocol, 0, 1, tavix::ReceiverProcess::beforeRequest);
  } catch (const std::exception& e) {
    reportLine(e.what());
    return 1;
  }
  return 0;
}
