/*
 * Tests the executable-image checks against byte images that are built here to a known layout, and
 * against real files. elfImage and machOImage build whole programs whose parts end at fixed
 * offsets. Each case copies one of them, cuts it short or overwrites a single field, and compares
 * the problem text exactly. Other tests run problemWith on truncated copies of the running test
 * program, read through a descriptor whose file shrinks after its size was taken, and route
 * starts, opens and stats through a fault plan so that nothing is really executed.
 */
#include "platform/executable_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/files.h"
#include "temp_dir.h"

namespace tavix::executable_image {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Little byte-layout helpers for the synthesized images.
void put(std::string& bytes, size_t at, uint64_t value, size_t width, bool littleEndian = true) {
  // Grows the string with zero bytes as needed, so a field may be written past the current end and
  // builders can set fields in any order; put(b, 20, 1, 4) on an empty string leaves it 24 bytes
  // long.
  if (bytes.size() < at + width) bytes.resize(at + width, '\0');
  for (size_t i = 0; i < width; ++i) {
    // Byte i takes bits from 8*i up in little-endian order and from 8*(width-1-i) up in big-endian
    // order, mirroring how the checker's field() reads them back.
    size_t shift = littleEndian ? i : width - 1 - i;
    bytes[at + i] = static_cast<char>((value >> (8 * shift)) & 0xff);
  }
}
// In these builders the name's space is freshly grown zeros, so a name shorter than 16 bytes reads
// back NUL-padded.
void putName(std::string& bytes, size_t at, const std::string& name) {
  if (bytes.size() < at + 16) bytes.resize(at + 16, '\0');
  bytes.replace(at, name.size(), name);
}

// e_machine values, written into the ELF header at offset 18 and compared with
// ElfMachine::machine.
constexpr uint16_t kX86_64 = 62, kAarch64 = 183;

// A small ELF program: header, two program headers, 64 bytes of code, and
// three section headers at the end (the null one, the code, and a .bss that
// takes no room). Its parts end at 64, 176, 320 and 512 bytes.
std::string elfImage(bool is64 = true, uint16_t machine = kX86_64, uint16_t type = 2) {
  // The width of addresses and offsets: 8 bytes in the 64-bit class and 4 in the 32-bit one, as in
  // ElfLayout's entryWidth.
  const size_t word = is64 ? 8 : 4;
  const size_t headerSize = is64 ? 64 : 52, phentsize = is64 ? 56 : 32, shentsize = is64 ? 64 : 40;
  std::string b;
  // Zeros up front let fields land anywhere; 512 bytes holds either class before the final trim.
  b.resize(512, '\0');
  b.replace(0, 4, "\x7f" "ELF");
  // Identification: class 2 for 64-bit or 1 for 32-bit, byte order at [5], and identification
  // version 1.
  b[4] = is64 ? 2 : 1;
  b[5] = 1;  // little-endian
  b[6] = 1;
  // e_type defaults to 2, an executable; tests pass 3 (a shared object) or 1 (an object file) to
  // reach the type check.
  put(b, 16, type, 2);
  put(b, 18, machine, 2);
  put(b, 20, 1, 4);
  // The bytes from the end of the program headers up to 256 stay zero, which the count test relies
  // on when it claims a third program header.
  const size_t phoff = 64, codeAt = 256, shoff = 320;
  put(b, is64 ? 32 : 28, phoff, word);
  put(b, is64 ? 40 : 32, shoff, word);
  put(b, is64 ? 52 : 40, headerSize, 2);
  // These must equal the class's entry sizes (56 and 64, or 32 and 40), or the checker answers
  // that the header is malformed.
  put(b, is64 ? 54 : 42, phentsize, 2);
  // Two program headers and three section headers; neither count is 0xffff or 0, so the checker
  // takes both from the header itself.
  put(b, is64 ? 56 : 44, 2, 2);
  put(b, is64 ? 58 : 46, shentsize, 2);
  put(b, is64 ? 60 : 48, 3, 2);
  // Program headers: a PT_LOAD of the first 320 bytes, and one of the code.
  const size_t pOffset = is64 ? 8 : 4, pFilesz = is64 ? 32 : 16, pMemsz = is64 ? 40 : 20;
  for (int i = 0; i < 2; ++i) {
    size_t entry = phoff + i * phentsize;
    // p_type 1 (PT_LOAD); entry 0 covers file bytes 0..320, which is why a cut at 300 reports
    // segment 0, and entry 1's larger memory size is never read by the checker.
    put(b, entry, 1, 4);
    put(b, entry + pOffset, i == 0 ? 0 : codeAt, word);
    put(b, entry + pFilesz, i == 0 ? shoff : 64, word);
    put(b, entry + pMemsz, i == 0 ? shoff : 0x1000, word);
  }
  // Section headers: null, .text (PROGBITS) at the code, .bss (NOBITS) past the end.
  const size_t shType = 4, shOffset = is64 ? 24 : 16, shSize = is64 ? 32 : 20;
  // Section 0 stays all zeros; section 1 has type 1 (PROGBITS) over the 64 code bytes at 256.
  put(b, shoff + shentsize + shType, 1, 4);
  put(b, shoff + shentsize + shOffset, codeAt, word);
  put(b, shoff + shentsize + shSize, 64, word);
  // Type 8 (NOBITS) with an offset and size far past the file's end; the section passes only
  // because the checker skips that type.
  put(b, shoff + 2 * shentsize + shType, 8, 4);
  put(b, shoff + 2 * shentsize + shOffset, 4096, word);
  put(b, shoff + 2 * shentsize + shSize, 0x10000, word);
  // Trims the padding so the section table ends exactly at the file's last byte: 512 in the 64-bit
  // class, 440 in the 32-bit one.
  b.resize(shoff + 3 * shentsize);
  return b;
}

// 64-bit, little-endian x86-64, matching elfImage()'s defaults, so the whole image passes.
const ElfMachine kThisElf{true, true, kX86_64};

// Checks bytes held in memory, so these cases need no file and run on any system.
std::optional<std::string> elfCheck(const std::string& bytes, const ElfMachine& machine = kThisElf) {
  return elfProblem(ImageBytes::ofMemory(bytes), machine);
}

TEST(ExecutableImage, ElfImagesAreCheckedAgainstTheirSizeAndMachine) {
  const std::string whole = elfImage();
  std::string segmentPastEnd = whole;
  // 64 + 56 reaches program header 1, and +32 is its p_filesz: 0x10000 bytes from offset 256 run
  // far past 512.
  put(segmentPastEnd, 64 + 56 + 32, 0x10000, 8);  // the code segment's file size
  std::string sectionPastEnd = whole;
  // 320 + 64 reaches section header 1, and +24 is its sh_offset.
  put(sectionPastEnd, 320 + 64 + 24, 0x10000, 8);  // .text's offset
  std::string manyProgramHeaders = whole;
  // e_phnum 0xfffe is one below the escape value, so it is taken literally: 65534 headers exceed
  // 512 / 56 = 9 and the extent check fails.
  put(manyProgramHeaders, 56, 0xfffe, 2);
  std::string oddEntrySize = whole;
  // A phentsize of 40 is not 56, so the header is malformed before any table is read.
  put(oddEntrySize, 54, 40, 2);
  std::string bigEndian = whole;
  // Byte order 2 fails the class and byte-order match and is reported as another machine, not as
  // malformed.
  bigEndian[5] = 2;
  std::string noSections = whole;
  // Zeroing e_shoff and e_shnum removes the section table; the cut at 320 keeps segment 0 (bytes
  // 0..320) exactly whole.
  put(noSections, 40, 0, 8);
  put(noSections, 60, 0, 2);
  noSections.resize(320);
  const std::optional<std::string> none;

  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> problem;
    ElfMachine machine = kThisElf;
  };
  // Cut lengths trace through the checks in order: 3 bytes are too few for the magic and go
  // unjudged, 10 fail the 16-byte identification, 63 the 64-byte header, 100 the program headers
  // (2 > 100 / 56), 300 segment 0, and 511 the section table that ends at 512.
  const Case cases[] = {
      {"whole", whole, none},
      {"whole, 32-bit, on a 32-bit machine", elfImage(false), none, {false, true, kX86_64}},
      {"without section headers (stripped to the segments)", noSections, none},
      {"a shared object (position-independent program)", elfImage(true, kX86_64, 3), none},
      {"cut inside the magic number", whole.substr(0, 3), none},
      {"cut inside the identification", whole.substr(0, 10), "incomplete executable: it ends inside its header"},
      {"cut inside the header", whole.substr(0, 63), "incomplete executable: it ends inside its header"},
      {"cut inside the program headers", whole.substr(0, 100),
       "incomplete executable: its program headers end past the end of the file"},
      {"cut inside the code", whole.substr(0, 300), "incomplete executable: segment 0 ends past the end of the file"},
      {"cut inside the section headers", whole.substr(0, whole.size() - 1),
       "incomplete executable: its section headers end past the end of the file"},
      {"a segment's bytes past the end", segmentPastEnd,
       "incomplete executable: segment 1 ends past the end of the file"},
      {"a section's bytes past the end", sectionPastEnd,
       "incomplete executable: section 1 ends past the end of the file"},
      {"more program headers than the file holds", manyProgramHeaders,
       "incomplete executable: its program headers end past the end of the file"},
      {"program headers of the wrong size", oddEntrySize, "its header is malformed"},
      {"for another processor", elfImage(true, kAarch64), "it is built for another kind of machine"},
      {"32-bit", elfImage(false), "it is built for another kind of machine"},
      {"big-endian", bigEndian, "it is built for another kind of machine"},
      {"an object file, not a program", elfImage(true, kX86_64, 1), "it is not a program"},
      {"empty", "", none},
      {"a script", "#!/bin/sh\nexec true\n", none},
      {"text", "this is not a program\n", none},
      {"bytes of nothing in particular", std::string("\x12\x9a\xff\x00garbage\x01", 13), none},
  };
  // All cases share one EXPECT_EQ, so the trace names the case that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(elfCheck(c.bytes, c.machine), c.problem);
  }
}

TEST(ExecutableImage, ElfCountsKeptInTheFirstSectionHeaderAreUsed) {
  // 0xffff program headers means "see section 0's sh_info"; 0 sections with a
  // table means "see section 0's sh_size".
  std::string image = elfImage();
  put(image, 56, 0xffff, 2);
  put(image, 60, 0, 2);
  // Section 0 at 320 now holds the real counts, 2 and 3, so the image checks exactly as before.
  put(image, 320 + 44, 2, 4);
  put(image, 320 + 32, 3, 8);
  EXPECT_EQ(elfCheck(image), std::nullopt);
  put(image, 320 + 44, 3, 4);  // a third program header would overlap the code: still within the file
  EXPECT_EQ(elfCheck(image), std::nullopt);
  // 100 program headers exceed 512 / 56 = 9, so the table's extent check fails without reading any
  // entry.
  put(image, 320 + 44, 100, 4);
  EXPECT_EQ(elfCheck(image), "incomplete executable: its program headers end past the end of the file");
  // Restores the program header count, so only the section count below decides the result.
  put(image, 320 + 44, 2, 4);
  // Four section headers would end at 320 + 4 * 64 = 576, past the 512-byte file.
  put(image, 320 + 32, 4, 8);
  EXPECT_EQ(elfCheck(image), "incomplete executable: its section headers end past the end of the file");
}

// The program running this test is a whole image of this machine; cut short
// anywhere, it is not.
TEST(ExecutableImage, ThisProgramIsWholeAndItsTruncatedCopiesAreNot) {
  TempDir dir;
  // The running test binary is a real linked image, so the checker is run against what the system
  // actually produces.
  const std::string self = readFile("/proc/self/exe");
  // More than 4096 bytes, so every cut length below is shorter than the file.
  ASSERT_GT(self.size(), 4096u);
  auto check = [&](size_t length) {
    // Each call rewrites the same copy and opens it afresh, so problemWith takes the size and
    // bytes of that cut.
    writeFile(dir / "copy", self.substr(0, length));
    files::Descriptor fd(::open((dir / "copy").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    return problemWith(fd.get());
  };
  // The full copy passes, so any problem reported for a cut comes from the cut alone.
  EXPECT_EQ(check(self.size()), std::nullopt);
  // Cuts range from inside the header to one byte short; each one must be reported as incomplete,
  // not as any other problem.
  for (size_t length : {size_t{20}, size_t{64}, size_t{200}, size_t{4096}, self.size() / 2, self.size() - 4096,
                        self.size() - 1}) {
    SCOPED_TRACE(length);
    std::optional<std::string> problem = check(length);
    ASSERT_TRUE(problem.has_value());
    EXPECT_TRUE(problem->starts_with("incomplete executable: ")) << *problem;
  }
  EXPECT_EQ(check(0), std::nullopt);  // empty: for execv to refuse
}

// Mach-O images, as a macOS machine sees them.
constexpr uint32_t kArm64 = 0x0100000c, kX86_64Cpu = 0x01000007;

// A thin 64-bit executable of 0x400 bytes: __PAGEZERO, __TEXT (the whole
// file) with a __text section at 0x200, __DATA with a zero-fill __bss, and a
// code signature in the last 0x40 bytes.
std::string machOImage(uint32_t cpuType = kArm64) {
  std::string b;
  // The magic and fields are written little-endian, as thinMachOProblem reads them; the cpu
  // subtype at 8 and the flags at 24 stay zero.
  put(b, 0, 0xfeedfacf, 4);
  put(b, 4, cpuType, 4);
  put(b, 12, 2, 4);  // MH_EXECUTE
  // Load commands start right after the 32-byte header; at tracks where the next one goes and
  // count tracks how many there are.
  size_t at = 32;
  uint32_t count = 0;
  auto segment = [&](const std::string& name, uint64_t fileoff, uint64_t filesize,
                     std::vector<std::tuple<std::string, uint32_t, uint64_t, uint32_t>> sections) {
    // 72 bytes plus 80 per section, so nsects fits exactly; raising nsects without adding bytes
    // makes the checker call the command malformed.
    size_t size = 72 + 80 * sections.size();
    put(b, at, 0x19, 4);
    put(b, at + 4, size, 4);
    putName(b, at + 8, name);
    put(b, at + 40, fileoff, 8);
    put(b, at + 48, filesize, 8);
    put(b, at + 64, sections.size(), 4);
    for (size_t s = 0; s < sections.size(); ++s) {
      size_t section = at + 72 + 80 * s;
      // The tuple is name, file offset, size, flags; the low byte of flags is the section type,
      // and 1 means zero-fill.
      auto [sectionName, offset, length, flags] = sections[s];
      putName(b, section, sectionName);
      putName(b, section + 16, name);
      // The size is 8 bytes at 40 and the offset 4 bytes at 48, where the checker reads them.
      put(b, section + 40, length, 8);
      put(b, section + 48, offset, 4);
      put(b, section + 64, flags, 4);
    }
    at += size;
    ++count;
  };
  // Command sizes are 72, 152 and 152; __PAGEZERO has no file bytes, and __DATA's __bss is skipped
  // by its zero-fill type.
  segment("__PAGEZERO", 0, 0, {});
  segment("__TEXT", 0, 0x400, {{"__text", 0x200, 0x40, 0}});
  segment("__DATA", 0x400, 0, {{"__bss", 0, 0x10000, 1}});
  // Data offset 0x3c0 plus size 0x40 ends exactly at 0x400.
  put(b, at, 0x1d, 4);  // LC_CODE_SIGNATURE
  put(b, at + 4, 16, 4);
  put(b, at + 8, 0x3c0, 4);
  put(b, at + 12, 0x40, 4);
  at += 16;
  ++count;
  // ncmds becomes 4 and sizeofcmds 72 + 152 + 152 + 16 = 392, so the commands end at byte 424.
  put(b, 16, count, 4);
  put(b, 20, at - 32, 4);
  // The padding makes __TEXT's file size and the signature both end exactly at the last byte.
  b.resize(0x400, '\0');
  return b;
}

// A universal file holding the given thin images, each at a 0x1000 boundary.
std::string universal(const std::vector<std::pair<uint32_t, std::string>>& parts, bool wide = false) {
  std::string b;
  // The table is big-endian: magic, part count, then per part a cputype, an offset and a size, 4
  // bytes each in a 20-byte entry or 8 bytes each in a 32-byte entry.
  put(b, 0, wide ? 0xcafebabf : 0xcafebabe, 4, false);
  put(b, 4, parts.size(), 4, false);
  size_t entrySize = wide ? 32 : 20;
  // With two 0x400-byte parts, the first lands at 0x1000, the second at 0x2000, and the file is
  // 0x2400 bytes.
  size_t offset = 0x1000;
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t entry = 8 + i * entrySize;
    put(b, entry, parts[i].first, 4, false);
    put(b, entry + 8, offset, wide ? 8 : 4, false);
    put(b, entry + (wide ? 16 : 12), parts[i].second.size(), wide ? 8 : 4, false);
    b.resize(offset, '\0');
    b += parts[i].second;
    // Rounds up to the next 0x1000 boundary: an end at 0x1400 becomes 0x2000.
    offset = (b.size() + 0xfff) & ~size_t{0xfff};
  }
  return b;
}

TEST(ExecutableImage, MachOImagesAreCheckedAgainstTheirSizeAndMachine) {
  const MachOMachine appleSilicon{{kArm64, kX86_64Cpu}};
  const MachOMachine intel{{kX86_64Cpu}};
  const std::string whole = machOImage();
  // 32 + 392 = 424; one byte less cuts into the last command.
  const size_t commandsEnd = 32 + (72 + 72 + 80 + 72 + 80 + 16);
  std::string sectionPastEnd = whole;
  // 32 + 72 reaches the __TEXT command, +72 its first section, +48 that section's offset: 0x3f0 +
  // 0x40 = 0x430, past 0x400.
  put(sectionPastEnd, 32 + 72 + 72 + 48, 0x3f0, 4);
  std::string brokenCommand = whole;
  // A cmdsize of 4 for command 0 is under the 8-byte minimum.
  put(brokenCommand, 32 + 4, 4, 4);
  std::string tooManySections = whole;
  // __TEXT claims 2 sections, but only (152 - 72) / 80 = 1 fits.
  put(tooManySections, 32 + 72 + 64, 2, 4);
  std::string swapped = whole;
  // The byte-swapped 64-bit magic is recognized and refused as another machine.
  put(swapped, 0, 0xcffaedfe, 4);
  std::string signaturePastEnd = whole;
  // The signature command's size field: 0x3c0 + 0x80 = 0x440, past 0x400.
  put(signaturePastEnd, 32 + 72 + 152 + 152 + 12, 0x80, 4);
  std::string library = whole;
  put(library, 12, 6, 4);  // MH_DYLIB
  // The x86-64 part is listed first, yet Apple silicon still checks arm64, because the order of
  // cpuTypes decides and table order does not.
  const std::string fat = universal({{kX86_64Cpu, machOImage(kX86_64Cpu)}, {kArm64, machOImage(kArm64)}});
  const std::optional<std::string> none;

  struct Case {
    const char* name;
    std::string bytes;
    MachOMachine machine;
    std::optional<std::string> problem;
  };
  // Cuts at 0x220 and 0x3ff both fail on __TEXT's range (0..0x400), which is checked before its
  // sections or the signature. Cutting the universal file one byte short damages only the arm64
  // part at its end: Apple silicon prefers that part and fails, while Intel checks only the whole
  // x86-64 part. The class file's second word is read as a part count above kMostFatParts, so the
  // file goes unjudged.
  const Case cases[] = {
      {"whole", whole, appleSilicon, none},
      {"x86-64 on Apple silicon (translated)", machOImage(kX86_64Cpu), appleSilicon, none},
      {"arm64 on an Intel machine", whole, intel, "it is built for another kind of machine"},
      {"cut inside the header", whole.substr(0, 31), appleSilicon, "incomplete executable: it ends inside its header"},
      {"cut inside the load commands", whole.substr(0, commandsEnd - 1), appleSilicon,
       "incomplete executable: its load commands end past the end of the file"},
      {"cut inside the code", whole.substr(0, 0x220), appleSilicon,
       "incomplete executable: segment __TEXT ends past the end of the file"},
      {"cut inside the signature", whole.substr(0, 0x3ff), appleSilicon,
       "incomplete executable: segment __TEXT ends past the end of the file"},
      {"the signature past the end", signaturePastEnd, appleSilicon,
       "incomplete executable: its code signature ends past the end of the file"},
      {"a section's bytes past the end", sectionPastEnd, appleSilicon,
       "incomplete executable: section __TEXT,__text ends past the end of the file"},
      {"a load command shorter than its own header", brokenCommand, appleSilicon, "load command 0 is malformed"},
      {"more sections than the command holds", tooManySections, appleSilicon, "load command 1 is malformed"},
      {"big-endian", swapped, appleSilicon, "it is built for another kind of machine"},
      {"a library, not a program", library, appleSilicon, "it is not a program"},
      {"universal, whole", fat, appleSilicon, none},
      {"universal, 64-bit table", universal({{kArm64, whole}}, true), appleSilicon, none},
      {"universal, whole, on an Intel machine", fat, intel, none},
      {"universal, cut inside its table", fat.substr(0, 30), appleSilicon,
       "incomplete executable: its table of parts ends past the end of the file"},
      {"universal, this machine's part cut short", fat.substr(0, fat.size() - 1), appleSilicon,
       "incomplete executable: the part for this machine ends past the end of the file"},
      {"universal, another machine's part cut short", fat.substr(0, fat.size() - 1), intel, none},
      {"universal without this machine's part", universal({{kArm64, whole}}), intel,
       "it holds no part for this kind of machine"},
      {"a Java class file", std::string("\xca\xfe\xba\xbe\x00\x00\x00\x34", 8) + "rest of a class", appleSilicon,
       none},
      {"an ELF program", elfImage(), appleSilicon, none},
      {"empty", "", appleSilicon, none},
      {"a script", "#!/bin/sh\n", appleSilicon, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(machOProblem(ImageBytes::ofMemory(c.bytes), c.machine), c.problem);
  }
}

TEST(ExecutableImage, ImageBytesFromADescriptorThatShrankAreAReadFailure) {
  TempDir dir;
  writeFile(dir / "image", elfImage());
  files::Descriptor fd(::open((dir / "image").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // The size is taken now, while the file is 512 bytes; the truncation below does not change it.
  ImageBytes image = ImageBytes::ofDescriptor(fd.get(), elfImage().size());
  EXPECT_EQ(elfProblem(image, kThisElf), std::nullopt);
  // At 300 bytes the header and program-header reads still succeed and the segments are compared
  // with the stale 512, but pread of the section table at 320 returns 0 bytes, which read()
  // answers as EIO.
  ASSERT_EQ(::truncate((dir / "image").c_str(), 300), 0);
  EXPECT_EQ(elfProblem(image, kThisElf), "couldn't read it: " + std::string(std::strerror(EIO)));
}

// A start, a look and an open that the fault seam fails answer its errno,
// and this process stays what it is.
TEST(ExecutableImage, StartsAndLooksGoThroughTheFaultSeam) {
  // The plan registers itself when built and unregisters when destroyed, so the failures last only
  // for the inner block.
  struct Failing : files::FaultPlan {
    Failing() { files::setFaultPlan(this); }
    ~Failing() override { files::setFaultPlan(nullptr); }
    // Starts fail with EPERM, stats and opens with EACCES, and any other call runs as usual.
    int before(files::Call call) override {
      return call == files::Call::Start ? EPERM : call == files::Call::Status || call == files::Call::Open ? EACCES
                                                                                                            : files::kRunCall;
    }
  };
  std::string name = "true";
  char* arguments[] = {name.data(), nullptr};
  // Opened with ::open directly, before the plan exists, so the descriptor does not depend on it.
  files::Descriptor image(::open("/bin/true", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(image.valid());
  struct stat status;
  {
    Failing failing;
    // Both starts return EPERM from the plan before reaching execv or fexecve; a real start would
    // have replaced the test process.
    EXPECT_EQ(startPath("/bin/true", arguments), EPERM);
    EXPECT_EQ(startImage(image.get(), "/bin/true", arguments), EPERM);
    EXPECT_EQ(openImage("/bin/true"), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(pathStatus("/bin/true", status));
    EXPECT_FALSE(descriptorStatus(image.get(), status));
  }
  // With the plan gone, the same calls succeed, so the failures above came from the plan and not
  // from the file.
  EXPECT_TRUE(pathStatus("/bin/true", status));
  EXPECT_TRUE(descriptorStatus(image.get(), status));
  files::Descriptor opened(openImage("/bin/true"));
  EXPECT_TRUE(opened.valid());
}

}  // namespace
}  // namespace tavix::executable_image
