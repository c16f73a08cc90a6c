// The executable-image check on arbitrary bytes, read both as ELF and as
// Mach-O: it must answer for every input without reading outside it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/executable_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavix::executable_image;
  ImageBytes image = ImageBytes::ofMemory(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)elfProblem(image, thisElfMachine());
  (void)elfProblem(image, ElfMachine{false, true, 0});
  (void)machOProblem(image, MachOMachine{{0x0100000c, 0x01000007}});
  (void)machOProblem(image, MachOMachine{});
  return 0;
}
