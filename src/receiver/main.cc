// tavix-capture: the capture receiver. A Claude client starts it as a local
// tool server and talks to it with newline-delimited JSON-RPC on stdin/stdout.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "platform/process.h"
#include "protocol/capture_protocol.h"
#include "receiver/capture_receiver.h"
#include "receiver/receiver_binary.h"

// Large blocks of memory (a long request line's strings, the JSON reader's
// buffers) are mapped on their own and, where the system supports it, backed
// by huge pages: a request of several megabytes then touches a handful of
// pages instead of thousands, which is most of its cost on machines where a
// page fault is expensive. Smaller blocks come from malloc as usual. Every
// block carries a small header saying which kind it is. Sanitizer builds keep
// their own allocator.
#if !defined(__SANITIZE_ADDRESS__) && !defined(TAVIX_SANITIZE)
namespace {

constexpr size_t kLargeBlock = size_t{1} << 20;
constexpr size_t kHugePage = size_t{2} << 20;  // x86-64 and arm64 with 4 KiB pages
constexpr size_t kHeader = 16;  // keeps the default new alignment
constexpr size_t kSmallMark = 0;

// A mapping of whole huge pages that starts on a huge-page boundary: only
// such stretches can be backed by huge pages, and a block that is not
// aligned would fault its first and last two megabytes in base pages, one
// fault per 4 KiB. The unaligned ends of the reservation are given back.
void* mapAligned(size_t total) {
  void* p = mmap(nullptr, total + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* start = static_cast<char*>(p);
  size_t head = (kHugePage - reinterpret_cast<uintptr_t>(start) % kHugePage) % kHugePage;
  if (head > 0) munmap(start, head);
  munmap(start + head + total, kHugePage - head);
#ifdef MADV_HUGEPAGE
  madvise(start + head, total, MADV_HUGEPAGE);
#endif
  return start + head;
}

void* allocate(size_t size) {
  if (size >= kLargeBlock) {
    if (size > SIZE_MAX - kHeader - 2 * kHugePage) return nullptr;
    size_t total = (size + kHeader + kHugePage - 1) / kHugePage * kHugePage;
    void* p = mapAligned(total);
    if (!p) return nullptr;
    *static_cast<size_t*>(p) = total;
    return static_cast<char*>(p) + kHeader;
  }
  void* p = std::malloc(size + kHeader);
  if (!p) return nullptr;
  *static_cast<size_t*>(p) = kSmallMark;
  return static_cast<char*>(p) + kHeader;
}

void release(void* block) noexcept {
  if (!block) return;
  char* p = static_cast<char*>(block) - kHeader;
  size_t mark = *reinterpret_cast<size_t*>(p);
  if (mark == kSmallMark) {
    std::free(p);
  } else {
    munmap(p, mark);
  }
}

void* allocateOrThrow(size_t size) {
  for (;;) {
    if (void* p = allocate(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(size_t size) { return allocateOrThrow(size); }
void* operator new[](size_t size) { return allocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
#endif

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
  // Without any argument there is no program name to restart from. (Linux
  // hands a program started with an empty argument list one empty argument.)
  if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return 2;
  openStandardDescriptors();
#ifdef F_SETPIPE_SZ
  // When standard input is a pipe, let it hold a megabyte instead of the
  // usual 64 KiB: a client writing a long request line then blocks far less
  // often, and keeps writing while this process takes in what came before.
  // Failure (not a pipe, or over the user's pipe allowance) changes nothing.
  fcntl(0, F_SETPIPE_SZ, 1 << 20);
#endif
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
