#pragma once
// Whether a file is a whole executable image that this system can load.
//
// An update that was cut short (a download or copy that stopped half-way,
// then renamed into place) still starts: execv maps the segments its header
// names, and the first page that lies past the end of the file kills the new
// image with SIGBUS or SIGSEGV. By then the old image is gone, and with it the
// request it was about to read. Looking at the file first costs a few reads:
// the header, the tables it points to, and the ranges those name, compared
// with the file's size.
//
// Linux loads ELF: the header must be of this machine (class, byte order,
// processor) and a program, and the program header table, the section header
// table, every segment's bytes and every section's bytes must lie within the
// file. macOS loads Mach-O: the header, its load commands, every segment's
// and section's bytes and the code signature must lie within the file; of a
// universal file, the part for this processor (its range, then the same
// checks inside it). Both readers are plain code over bytes, so each is built
// and tested on every system.
//
// A file in neither form (an interpreter script, a text, an empty file) is
// not judged here: execv itself starts it or says why it cannot.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::executable_image {

// The bytes of a file, read where they are needed: from an open descriptor
// with pread(2), or (for tests) from memory.
class ImageBytes {
 public:
  static ImageBytes ofDescriptor(int fd, uint64_t size) { return ImageBytes(fd, size, {}); }
  static ImageBytes ofMemory(std::string_view bytes) { return ImageBytes(-1, bytes.size(), bytes); }

  uint64_t size() const { return size_; }
  // Reads `length` bytes at `offset` into `out`. The range must lie within
  // the file. Answers 0, or the errno of a failed read (EIO when the file
  // has become shorter since its size was taken).
  int read(uint64_t offset, void* out, size_t length) const;

 private:
  ImageBytes(int fd, uint64_t size, std::string_view memory) : fd_(fd), size_(size), memory_(memory) {}
  int fd_;
  uint64_t size_;
  std::string_view memory_;
};

// The ELF images this machine runs.
struct ElfMachine {
  bool is64 = true;
  bool littleEndian = true;
  uint16_t machine = 0;  // e_machine
};

// The Mach-O processor types this machine runs, the preferred one first (an
// Apple silicon machine also runs x86-64 code, translated).
struct MachOMachine {
  std::vector<uint32_t> cpuTypes;
};

// What keeps the image from being started, in a few words for the
// "couldn't start" line, or nothing when it is whole and of this machine, or
// when the file is not of that format at all.
std::optional<std::string> elfProblem(const ImageBytes& image, const ElfMachine& machine);
std::optional<std::string> machOProblem(const ImageBytes& image, const MachOMachine& machine);

// The machine this program runs on, in each format.
ElfMachine thisElfMachine();
MachOMachine thisMachOMachine();

// The check for this system's own format (Mach-O on Apple systems, ELF
// elsewhere) of the file open on `fd`.
std::optional<std::string> problemWith(int fd);

// Of a table of fixed-size entries (program headers, section headers), at
// most this many are read, whatever the header says it holds: the check's
// cost stays bounded. Past it, only the table's own extent is checked.
constexpr uint64_t kMostEntriesRead = 4096;

// Starts the executable open on `fd` (the very file that was checked
// through it) in this process's place, with `arguments` and the process's
// environment. Where the system starts a program from a descriptor (Linux,
// for an image in its own format), it does so; elsewhere (an interpreter
// script, a system without the call) it starts `path`, right after checking
// that the path still leads to the file open on `fd` (device, inode, size
// and change time). Returns only when nothing was started: ESTALE when the
// path leads to another file now (check that one, then try again), or the
// errno of the failed start.
int startImage(int fd, const std::string& path, char* const arguments[]);

// Opens the executable at `path` to be looked at: read-only, without waiting
// (should it be a named pipe), close-on-exec. -1 with errno set when it
// cannot be opened.
int openImage(const std::string& path);

// stat(2) of `path` and fstat(2) of `fd`: false, with errno set, on failure.
bool pathStatus(const std::string& path, struct stat& status);
bool descriptorStatus(int fd, struct stat& status);

// Starts the executable at `path` in this process's place (execv), with
// `arguments` and the process's environment. Returns only when it could not
// be started, with the errno of the failure.
int startPath(const std::string& path, char* const arguments[]);

}  // namespace tavix::executable_image
