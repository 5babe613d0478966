# Static cross builds for the device architectures with Debian's cross
# toolchains (crossbuild-essential-*) and a sysroot of unpacked -dev packages
# (scripts/sysroot). The program links everything in, the C library too, so
# one file runs under any distribution.
#   -DRN_ARCH=armel   ARMv5TE instructions and the soft-float calling
#                     convention: every 32-bit ARM CPU from ARMv6 up
#   -DRN_ARCH=armhf   ARMv7, hard float
#   -DRN_ARCH=arm64
#   -DRN_SYSROOT=DIR  where scripts/sysroot laid the libraries out
set(CMAKE_SYSTEM_NAME Linux)
set(RN_ARCH "armel" CACHE STRING "device architecture: armel, armhf or arm64")
set(RN_SYSROOT "" CACHE PATH "sysroot made by scripts/sysroot")
set(RN_QEMU_CPU "" CACHE STRING "CPU the emulator imitates (arm1176 for ARMv6)")
# CMake's compiler checks run in projects of their own: hand the settings on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RN_ARCH RN_SYSROOT RN_QEMU_CPU)
if(RN_ARCH STREQUAL "armel")
  set(_triple arm-linux-gnueabi)
  set(CMAKE_SYSTEM_PROCESSOR arm)
elseif(RN_ARCH STREQUAL "armhf")
  set(_triple arm-linux-gnueabihf)
  set(CMAKE_SYSTEM_PROCESSOR arm)
elseif(RN_ARCH STREQUAL "arm64")
  set(_triple aarch64-linux-gnu)
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
else()
  message(FATAL_ERROR "RN_ARCH must be armel, armhf or arm64, not '${RN_ARCH}'")
endif()
if(NOT RN_SYSROOT)
  message(FATAL_ERROR "RN_SYSROOT is not set (scripts/sysroot ${RN_ARCH} DIR makes one)")
endif()

# ARMv5TE has no 64-bit atomic instructions: OpenSSL's atomics come from
# libatomic there, which must follow every library on the link line.
if(RN_ARCH STREQUAL "armel")
  set(CMAKE_C_STANDARD_LIBRARIES "-latomic" CACHE STRING "")
  set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic" CACHE STRING "")
endif()

set(CMAKE_C_COMPILER ${_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${_triple})
# The toolchain's own C library first, then the unpacked packages.
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${RN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Headers of the unpacked packages (OpenSSL keeps its configuration header in
# the architecture's own folder).
include_directories(SYSTEM ${RN_SYSROOT}/usr/include/${_triple} ${RN_SYSROOT}/usr/include)

# pkg-config reads the sysroot's files only.
set(ENV{PKG_CONFIG_LIBDIR} "${RN_SYSROOT}/usr/lib/${_triple}/pkgconfig:${RN_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${RN_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

# Tests run under user-mode emulation. A static program needs no -L.
find_program(RN_QEMU NAMES qemu-${CMAKE_SYSTEM_PROCESSOR} REQUIRED)
if(RN_QEMU_CPU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RN_QEMU} -cpu ${RN_QEMU_CPU})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RN_QEMU})
endif()

set(REWARD_NODE_STATIC ON CACHE BOOL "")
