# Cross-build for the board: 32-bit ARM, little-endian, soft-float EABI
# (Debian's g++-arm-linux-gnueabi).
#   cmake -S . -B build-armel -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armel.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(DIAG_CROSS_PREFIX arm-linux-gnueabi- CACHE STRING "Cross toolchain prefix")
set(CMAKE_C_COMPILER   ${DIAG_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${DIAG_CROSS_PREFIX}g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets `ctest` run cross-built programs under user-mode emulation where
# qemu-arm is installed. The board's core is an ARM926EJ-S (ARMv5TE):
# qemu's default CPU would accept ARMv7 instructions the device lacks.
find_program(DIAG_QEMU_ARM qemu-arm)
if(DIAG_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DIAG_QEMU_ARM} -cpu arm926 -L /usr/arm-linux-gnueabi)
endif()

# GNUInstallDirs picks Debian's multiarch library directory for native
# builds only: the board's libraries go to lib/arm-linux-gnueabi, as the
# armel packages need (whatever the tree's prefix: a package installs under
# /usr). A root file system whose loader looks in /usr/lib only (Buildroot)
# is configured with -DCMAKE_INSTALL_LIBDIR=lib.
set(CMAKE_INSTALL_LIBDIR lib/arm-linux-gnueabi CACHE PATH "Object code libraries")
