# Cross-builds for 64-bit ARM Linux with Debian's aarch64-linux-gnu compilers,
# against the arm64 libraries installed beside the native ones (multiarch,
# under /usr/lib/aarch64-linux-gnu), and runs what it builds under qemu-user.
#
# qemu gets no -L: with Debian's arm64 C library installed through multiarch,
# the arm64 loader sits where the programs name it (/lib), and a prefix for
# the whole file system would also be applied to the programs a test starts,
# whose forked children then spin.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

find_program(TAVIX_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVIX_QEMU_AARCH64})

# Libraries and headers from the arm64 packages, programs from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads the arm64 packages' descriptions only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
