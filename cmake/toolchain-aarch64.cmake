# Cross build for the Jetson's CPU (aarch64) with Debian's cross compiler (g++-aarch64-linux-gnu);
# libraries come from Debian's arm64 packages installed beside the build machine's own (multiarch,
# /usr/lib/aarch64-linux-gnu). Test programs run under qemu-aarch64 (Debian's qemu-user), which
# CMake uses as the emulator for gtest discovery and ctest.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Programs (moc, the build's generators) from the build machine; libraries, headers and CMake
# packages for the target only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# The build machine's pkg-config, reading the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
find_program(QUORVEX_QEMU_AARCH64 qemu-aarch64)
if(QUORVEX_QEMU_AARCH64)
  # The arm64 loader and libraries are the multiarch ones (/lib/ld-linux-aarch64.so.1).
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEX_QEMU_AARCH64})
endif()
