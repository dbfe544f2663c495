# Cross build for 64-bit ARM Linux with Debian's cross compilers
# (g++-aarch64-linux-gnu) and the arm64 libraries of a multiarch system
# (dpkg --add-architecture arm64; libfmt-dev:arm64 and the like).
#
#   cmake --preset arm64        (or -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
#
# Where qemu-user is installed, CMake runs the built programs under it (test
# discovery, ctest): qemu-aarch64 -L / finds the arm64 loader and libraries
# in their multiarch places.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUELVANE_CROSS_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${QUELVANE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUELVANE_CROSS_TRIPLET}-g++)
# Libraries and CMake packages are looked for in the target's multiarch
# folders (/usr/lib/aarch64-linux-gnu), never in the build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE ${QUELVANE_CROSS_TRIPLET})

# pkg-config reads the target's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QUELVANE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(QUELVANE_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(QUELVANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELVANE_QEMU_AARCH64} -L /)
endif()
