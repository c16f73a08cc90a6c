#include "platform/executable_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fault_injection.h"

extern char** environ;

namespace tavix::executable_image {

int ImageBytes::read(uint64_t offset, void* out, size_t length) const {
  if (offset > size_ || length > size_ - offset) return EINVAL;
  if (length == 0) return 0;
  if (fd_ < 0) {
    std::memcpy(out, memory_.data() + offset, length);
    return 0;
  }
  auto* to = static_cast<unsigned char*>(out);
  while (length > 0) {
    ssize_t n = ::pread(fd_, to, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // shorter now than when its size was taken
    to += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return 0;
}

namespace {

// Whether [offset, offset + length) lies within the first `size` bytes.
bool within(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// An unsigned field of `width` bytes at `p`, in the file's byte order.
uint64_t field(const unsigned char* p, size_t width, bool littleEndian) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    size_t shift = littleEndian ? i : width - 1 - i;
    value |= static_cast<uint64_t>(p[i]) << (8 * shift);
  }
  return value;
}

std::string incomplete(const std::string& what) { return "incomplete executable: " + what; }

std::string readFailure(int error) { return std::string("couldn't read it: ") + std::strerror(error); }

// Calls `each(index, entry)` for the `count` entries of `entrySize` bytes of
// the table at `offset` (which must lie within the file), reading a few dozen
// entries at a time. Stops at the first problem `each` answers.
template <typename Each>
std::optional<std::string> forEachEntry(const ImageBytes& image, uint64_t offset, uint64_t count, size_t entrySize,
                                        Each each) {
  count = std::min(count, kMostEntriesRead);
  constexpr uint64_t kBatch = 64;
  std::vector<unsigned char> batch(static_cast<size_t>(std::min(count, kBatch)) * entrySize);
  for (uint64_t first = 0; first < count; first += kBatch) {
    size_t n = static_cast<size_t>(std::min(kBatch, count - first));
    if (int error = image.read(offset + first * entrySize, batch.data(), n * entrySize)) return readFailure(error);
    for (size_t i = 0; i < n; ++i) {
      if (auto problem = each(first + i, batch.data() + i * entrySize)) return problem;
    }
  }
  return std::nullopt;
}

// ELF: the fields this check reads, at their places in each class.
struct ElfLayout {
  size_t headerSize, entryWidth;  // entryWidth: addresses and offsets
  size_t phoff, shoff, phentsize, phnum, shentsize, shnum;
  size_t programHeaderSize, pOffset, pFilesz;
  size_t sectionHeaderSize, shType, shOffset, shSize, shInfo;
};
constexpr ElfLayout kElf32{52, 4, 28, 32, 42, 44, 46, 48, 32, 4, 16, 40, 4, 16, 20, 28};
constexpr ElfLayout kElf64{64, 8, 32, 40, 54, 56, 58, 60, 56, 8, 32, 64, 4, 24, 32, 44};

constexpr unsigned kElfTypeExecutable = 2, kElfTypeShared = 3;
constexpr unsigned kSectionNoBits = 8;          // SHT_NOBITS: takes no room in the file (.bss)
constexpr uint64_t kProgramHeadersInSection0 = 0xffff;  // PN_XNUM

}  // namespace

std::optional<std::string> elfProblem(const ImageBytes& image, const ElfMachine& machine) {
  const uint64_t size = image.size();
  unsigned char header[64] = {};
  const size_t got = static_cast<size_t>(std::min<uint64_t>(size, sizeof header));
  if (got < 4) return std::nullopt;
  if (int error = image.read(0, header, got)) return readFailure(error);
  if (std::memcmp(header, "\x7f" "ELF", 4) != 0) return std::nullopt;
  if (got < 16) return incomplete("it ends inside its header");
  const unsigned elfClass = header[4], byteOrder = header[5];
  if ((elfClass != 1 && elfClass != 2) || (byteOrder != 1 && byteOrder != 2)) return "its header is malformed";
  const bool is64 = elfClass == 2, little = byteOrder == 1;
  if (is64 != machine.is64 || little != machine.littleEndian) return "it is built for another kind of machine";
  const ElfLayout& at = is64 ? kElf64 : kElf32;
  if (got < at.headerSize) return incomplete("it ends inside its header");
  auto read = [&](const unsigned char* p, size_t width) { return field(p, width, little); };
  if (machine.machine != 0 && read(header + 18, 2) != machine.machine) return "it is built for another kind of machine";
  const uint64_t type = read(header + 16, 2);
  if (type != kElfTypeExecutable && type != kElfTypeShared) return "it is not a program";

  const uint64_t phoff = read(header + at.phoff, at.entryWidth), shoff = read(header + at.shoff, at.entryWidth);
  const uint64_t phentsize = read(header + at.phentsize, 2), shentsize = read(header + at.shentsize, 2);
  uint64_t phnum = read(header + at.phnum, 2), shnum = read(header + at.shnum, 2);

  if (shoff != 0) {
    if (shentsize != at.sectionHeaderSize) return "its header is malformed";
    // Counts too large for the header are kept in the first section header.
    if (phnum == kProgramHeadersInSection0 || shnum == 0) {
      if (!within(shoff, shentsize, size)) return incomplete("its section headers end past the end of the file");
      unsigned char first[64];
      if (int error = image.read(shoff, first, shentsize)) return readFailure(error);
      if (phnum == kProgramHeadersInSection0) phnum = read(first + at.shInfo, 4);
      if (shnum == 0) shnum = read(first + at.shSize, at.entryWidth);
    }
  }

  if (phnum > 0) {
    if (phentsize != at.programHeaderSize) return "its header is malformed";
    if (phnum > size / phentsize || !within(phoff, phnum * phentsize, size)) {
      return incomplete("its program headers end past the end of the file");
    }
    auto problem = forEachEntry(image, phoff, phnum, phentsize, [&](uint64_t index, const unsigned char* entry) {
      const uint64_t offset = read(entry + at.pOffset, at.entryWidth);
      const uint64_t length = read(entry + at.pFilesz, at.entryWidth);
      if (within(offset, length, size)) return std::optional<std::string>();
      return std::optional<std::string>(incomplete("segment " + std::to_string(index) + " ends past the end of the file"));
    });
    if (problem) return problem;
  }

  if (shoff != 0 && shnum > 0) {
    if (shnum > size / shentsize || !within(shoff, shnum * shentsize, size)) {
      return incomplete("its section headers end past the end of the file");
    }
    auto problem = forEachEntry(image, shoff, shnum, shentsize, [&](uint64_t index, const unsigned char* entry) {
      const uint64_t type = read(entry + at.shType, 4);
      const uint64_t offset = read(entry + at.shOffset, at.entryWidth);
      const uint64_t length = read(entry + at.shSize, at.entryWidth);
      // Section 0 is empty by definition (its fields may hold the counts above).
      if (index == 0 || type == kSectionNoBits || within(offset, length, size)) return std::optional<std::string>();
      return std::optional<std::string>(incomplete("section " + std::to_string(index) + " ends past the end of the file"));
    });
    if (problem) return problem;
  }
  return std::nullopt;
}

namespace {

constexpr uint32_t kMachO64 = 0xfeedfacf;  // MH_MAGIC_64, as read in little-endian order
constexpr uint32_t kMachO32 = 0xfeedface;
constexpr uint32_t kMachO64Swapped = 0xcffaedfe;
constexpr uint32_t kMachO32Swapped = 0xcefaedfe;
constexpr uint32_t kFat = 0xcafebabe, kFat64 = 0xcafebabf;  // read in big-endian order
constexpr uint32_t kMachOExecutable = 2;                      // MH_EXECUTE
constexpr uint32_t kSegment64 = 0x19, kCodeSignature = 0x1d;
constexpr size_t kMachOHeaderSize = 32, kSegmentSize = 72, kSectionSize = 80;
// Section types that take no room in the file.
constexpr uint32_t kZeroFill = 0x1, kGigabyteZeroFill = 0xc, kThreadLocalZeroFill = 0x12;
// A universal file names a handful of parts; Java class files share its
// magic number and hold their version there, 45 or more.
constexpr uint32_t kMostFatParts = 20;
constexpr uint64_t kMostCommandBytes = 16 << 20;

// A segment or section name (16 bytes, NUL-padded), shown as printable ASCII.
std::string machOName(const unsigned char* p) {
  std::string name;
  for (size_t i = 0; i < 16 && p[i] != 0; ++i) name += (p[i] > 0x20 && p[i] < 0x7f) ? static_cast<char>(p[i]) : '?';
  return name;
}

// A thin 64-bit Mach-O image at `base`, `limit` bytes long (a whole file, or
// a universal file's part).
std::optional<std::string> thinMachOProblem(const ImageBytes& image, uint64_t base, uint64_t limit,
                                            const std::vector<uint32_t>& cpuTypes) {
  unsigned char header[kMachOHeaderSize];
  if (limit < kMachOHeaderSize) return incomplete("it ends inside its header");
  if (int error = image.read(base, header, sizeof header)) return readFailure(error);
  auto read = [](const unsigned char* p, size_t width) { return field(p, width, true); };
  if (read(header, 4) != kMachO64) return "it is built for another kind of machine";
  const uint32_t cpuType = static_cast<uint32_t>(read(header + 4, 4));
  if (!cpuTypes.empty() && std::find(cpuTypes.begin(), cpuTypes.end(), cpuType) == cpuTypes.end()) {
    return "it is built for another kind of machine";
  }
  if (read(header + 12, 4) != kMachOExecutable) return "it is not a program";
  const uint64_t count = read(header + 16, 4), commandsSize = read(header + 20, 4);
  if (!within(kMachOHeaderSize, commandsSize, limit)) return incomplete("its load commands end past the end of the file");
  // They are read whole; real programs have some kilobytes of them.
  if (commandsSize > kMostCommandBytes) return "its load commands are malformed";

  std::vector<unsigned char> commands(static_cast<size_t>(commandsSize));
  if (int error = image.read(base + kMachOHeaderSize, commands.data(), commands.size())) return readFailure(error);
  uint64_t at = 0;
  for (uint64_t index = 0; index < count; ++index) {
    const std::string malformed = "load command " + std::to_string(index) + " is malformed";
    if (!within(at, 8, commandsSize)) return malformed;
    const unsigned char* command = commands.data() + at;
    const uint64_t kind = read(command, 4), commandSize = read(command + 4, 4);
    if (commandSize < 8 || !within(at, commandSize, commandsSize)) return malformed;
    if (kind == kSegment64) {
      if (commandSize < kSegmentSize) return malformed;
      const std::string segment = machOName(command + 8);
      if (!within(read(command + 40, 8), read(command + 48, 8), limit)) {
        return incomplete("segment " + segment + " ends past the end of the file");
      }
      const uint64_t sections = read(command + 64, 4);
      if (sections > (commandSize - kSegmentSize) / kSectionSize) return malformed;
      for (uint64_t s = 0; s < sections; ++s) {
        const unsigned char* section = command + kSegmentSize + s * kSectionSize;
        const uint32_t type = static_cast<uint32_t>(read(section + 64, 4) & 0xff);
        if (type == kZeroFill || type == kGigabyteZeroFill || type == kThreadLocalZeroFill) continue;
        if (!within(read(section + 48, 4), read(section + 40, 8), limit)) {
          return incomplete("section " + segment + "," + machOName(section) + " ends past the end of the file");
        }
      }
    } else if (kind == kCodeSignature) {
      if (commandSize < 16) return malformed;
      if (!within(read(command + 8, 4), read(command + 12, 4), limit)) {
        return incomplete("its code signature ends past the end of the file");
      }
    }
    at += commandSize;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> machOProblem(const ImageBytes& image, const MachOMachine& machine) {
  const uint64_t size = image.size();
  unsigned char start[8] = {};
  if (size < 4) return std::nullopt;
  if (int error = image.read(0, start, static_cast<size_t>(std::min<uint64_t>(size, sizeof start)))) {
    return readFailure(error);
  }
  const uint32_t little = static_cast<uint32_t>(field(start, 4, true));
  const uint32_t big = static_cast<uint32_t>(field(start, 4, false));
  if (little == kMachO64) return thinMachOProblem(image, 0, size, machine.cpuTypes);
  if (little == kMachO32 || little == kMachO32Swapped || little == kMachO64Swapped) {
    return "it is built for another kind of machine";
  }
  if (big != kFat && big != kFat64) return std::nullopt;

  // A universal file: a table of parts, each a whole image for one processor.
  if (size < 8) return incomplete("it ends inside its header");
  const uint64_t parts = field(start + 4, 4, false);
  if (parts > kMostFatParts) return std::nullopt;
  const bool wide = big == kFat64;
  const size_t entrySize = wide ? 32 : 20;
  if (!within(8, parts * entrySize, size)) return incomplete("its table of parts ends past the end of the file");
  struct Part {
    uint32_t cpuType;
    uint64_t offset, length;
  };
  std::vector<Part> found;
  auto problem = forEachEntry(image, 8, parts, entrySize, [&](uint64_t, const unsigned char* entry) {
    found.push_back({static_cast<uint32_t>(field(entry, 4, false)), field(entry + 8, wide ? 8 : 4, false),
                     field(entry + (wide ? 16 : 12), wide ? 8 : 4, false)});
    return std::optional<std::string>();
  });
  if (problem) return problem;
  // The system runs the part for its own processor, or else the first one it
  // can run otherwise; every part of that processor must be whole.
  std::vector<uint32_t> preferred = machine.cpuTypes;
  if (preferred.empty()) {
    for (const Part& part : found) preferred.push_back(part.cpuType);
  }
  for (uint32_t cpuType : preferred) {
    bool any = false;
    for (const Part& part : found) {
      if (part.cpuType != cpuType) continue;
      any = true;
      if (!within(part.offset, part.length, size)) {
        return incomplete("the part for this machine ends past the end of the file");
      }
      if (auto inner = thinMachOProblem(image, part.offset, part.length, {cpuType})) return inner;
    }
    if (any) return std::nullopt;
  }
  return "it holds no part for this kind of machine";
}

ElfMachine thisElfMachine() {
  ElfMachine machine;
  machine.is64 = sizeof(void*) == 8;
  machine.littleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
#if defined(__x86_64__)
  machine.machine = 62;  // EM_X86_64
#elif defined(__i386__)
  machine.machine = 3;  // EM_386
#elif defined(__aarch64__)
  machine.machine = 183;  // EM_AARCH64
#elif defined(__arm__)
  machine.machine = 40;  // EM_ARM
#elif defined(__riscv)
  machine.machine = 243;  // EM_RISCV
#elif defined(__powerpc64__)
  machine.machine = 21;  // EM_PPC64
#elif defined(__s390x__)
  machine.machine = 22;  // EM_S390
#else
  machine.machine = 0;  // not known here: any processor passes
#endif
  return machine;
}

MachOMachine thisMachOMachine() {
#if defined(__aarch64__) || defined(__arm64__)
  return {{0x0100000c, 0x01000007}};  // arm64, and x86-64 translated
#elif defined(__x86_64__)
  return {{0x01000007}};
#else
  return {};
#endif
}

std::optional<std::string> problemWith(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return readFailure(errno);
  // Anything but a regular file is for execv to refuse.
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  ImageBytes image = ImageBytes::ofDescriptor(fd, static_cast<uint64_t>(status.st_size));
#ifdef __APPLE__
  return machOProblem(image, thisMachOMachine());
#else
  return elfProblem(image, thisElfMachine());
#endif
}

namespace {

// Whether the open file begins as an ELF image does.
bool looksLikeElf(int fd) {
  unsigned char magic[4];
  ssize_t n;
  do {
    n = ::pread(fd, magic, sizeof magic, 0);
  } while (n < 0 && errno == EINTR);
  return n == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

#ifdef __APPLE__
timespec changeTime(const struct stat& status) { return status.st_ctimespec; }
#else
timespec changeTime(const struct stat& status) { return status.st_ctim; }
#endif

}  // namespace

int startImage(int fd, const std::string& path, char* const arguments[]) {
  if (int fault = files::plannedFault(files::Call::Start); fault > 0) return fault;
#ifdef __linux__
  // The kernel opens the image from the descriptor itself, so nothing put at
  // the path since the check is started. (An interpreter script is left to
  // the path: its interpreter would be handed a descriptor that
  // close-on-exec has closed.)
  if (looksLikeElf(fd)) {
    ::fexecve(fd, arguments, environ);
    if (errno != ENOSYS && errno != ENOENT) return errno;
  }
#endif
  struct stat checked, now;
  if (::fstat(fd, &checked) != 0) return errno;
  if (::stat(path.c_str(), &now) != 0) return errno;
  const timespec a = changeTime(checked), b = changeTime(now);
  if (checked.st_dev != now.st_dev || checked.st_ino != now.st_ino || checked.st_size != now.st_size ||
      a.tv_sec != b.tv_sec || a.tv_nsec != b.tv_nsec) {
    return ESTALE;
  }
  ::execv(path.c_str(), arguments);
  return errno;
}

int openImage(const std::string& path) {
  if (int fault = files::plannedFault(files::Call::Open); fault > 0) {
    errno = fault;
    return -1;
  }
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

bool pathStatus(const std::string& path, struct stat& status) {
  if (int fault = files::plannedFault(files::Call::Status); fault > 0) {
    errno = fault;
    return false;
  }
  return ::stat(path.c_str(), &status) == 0;
}

bool descriptorStatus(int fd, struct stat& status) {
  if (int fault = files::plannedFault(files::Call::Status); fault > 0) {
    errno = fault;
    return false;
  }
  return ::fstat(fd, &status) == 0;
}

int startPath(const std::string& path, char* const arguments[]) {
  if (int fault = files::plannedFault(files::Call::Start); fault > 0) return fault;
  ::execv(path.c_str(), arguments);
  return errno;
}

}  // namespace tavix::executable_image
