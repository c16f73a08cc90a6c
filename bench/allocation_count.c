// A library preloaded into a program (LD_PRELOAD) that counts its heap
// allocations: every call of malloc, calloc, realloc and the aligned
// allocators, and every new anonymous mapping (the receiver maps its large
// blocks itself; glibc maps its own large blocks inside malloc, where they
// are already counted). At exit it writes the count, in decimal, to the file
// named by TAVIX_ALLOCATION_COUNT_FILE. event_counts_bench uses it: valgrind's
// heap tools cannot run the receiver, whose operator new and delete are its
// own.
//
// Each call is passed on to glibc's allocator under its exported internal
// name, which calls nothing that could come back here.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

static uint64_t allocations;

static void counted(void) { __atomic_fetch_add(&allocations, 1, __ATOMIC_RELAXED); }

__attribute__((destructor)) static void writeCount(void) {
  const char* path = getenv("TAVIX_ALLOCATION_COUNT_FILE");
  if (path == NULL) return;
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  uint64_t n = __atomic_load_n(&allocations, __ATOMIC_RELAXED);
  do {
    *--p = (char)('0' + n % 10);
    n /= 10;
  } while (n > 0);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (p < end) {
    ssize_t written = write(fd, p, (size_t)(end - p));
    if (written <= 0) break;
    p += written;
  }
  close(fd);
}

void* malloc(size_t size) {
  counted();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  counted();
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  counted();
  return __libc_realloc(block, size);
}

void* reallocarray(void* block, size_t count, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return NULL;
  }
  counted();
  return __libc_realloc(block, bytes);
}

void* memalign(size_t alignment, size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** block, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  counted();
  void* p = __libc_memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *block = p;
  return 0;
}

void* valloc(size_t size) {
  counted();
  return __libc_valloc(size);
}

void* pvalloc(size_t size) {
  counted();
  return __libc_pvalloc(size);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  if ((flags & MAP_ANONYMOUS) != 0 && (flags & MAP_FIXED) == 0) counted();
  return (void*)syscall(SYS_mmap, address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset)
    __attribute__((alias("mmap")));
