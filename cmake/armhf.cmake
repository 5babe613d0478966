# Cross build for 32-bit ARM Linux (armhf) with Debian's cross toolchain and
# the armhf -dev packages installed through multiarch (scripts/setup --armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "")

# Test programs run under user-mode emulation, so CTest and test discovery
# work on an x86_64 build machine too.
find_program(RN_QEMU_ARM qemu-arm REQUIRED)
# The armhf C library comes from multiarch (libc6:armhf), so the emulator
# needs no -L sysroot; pointing it at the cross toolchain's own libc copy
# mixes two C libraries and crashes threaded programs.
set(CMAKE_CROSSCOMPILING_EMULATOR ${RN_QEMU_ARM})

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(REWARD_NODE_STATIC_RUNTIME ON CACHE BOOL "")
