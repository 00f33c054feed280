# Cross toolchain for the 32-bit ARM (hard-float) device.
#
# Defaults to Debian's g++-arm-linux-gnueabihf. A device vendor's SDK is used
# by pointing the prefix (and, when its compiler does not know its own, the
# sysroot) at it, for example:
#
#   cmake --preset armhf \
#     -DVEMO_CROSS_PREFIX=/opt/vendor-sdk/bin/arm-vendor-linux-gnueabihf- \
#     -DVEMO_SYSROOT=/opt/vendor-sdk/sysroot
#
# Tests run through CMAKE_CROSSCOMPILING_EMULATOR (qemu user mode), which loads
# the target's dynamic loader and libraries from the sysroot.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(VEMO_CROSS_PREFIX "arm-linux-gnueabihf-" CACHE STRING
    "Path and prefix of the cross tools (<prefix>gcc, <prefix>g++, <prefix>strip)")
set(VEMO_SYSROOT "" CACHE PATH
    "Target sysroot; empty when the compiler has one built in")
set(VEMO_EMULATOR "qemu-arm-static" CACHE STRING
    "User-mode emulator that runs target programs on the build machine")

# try_compile projects re-read this file without the cache; hand the choices
# on so the compiler checks use the same tools.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEMO_CROSS_PREFIX VEMO_SYSROOT
     VEMO_EMULATOR)

set(CMAKE_C_COMPILER "${VEMO_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${VEMO_CROSS_PREFIX}g++")
set(CMAKE_STRIP "${VEMO_CROSS_PREFIX}strip" CACHE FILEPATH "Cross strip")

if(VEMO_SYSROOT)
  set(CMAKE_SYSROOT "${VEMO_SYSROOT}")
  set(vemo_runtime_root "${VEMO_SYSROOT}")
else()
  # Debian's cross compiler keeps the target's libraries in /usr/<triplet>
  # rather than in a sysroot of its own; derive the triplet from the prefix.
  get_filename_component(vemo_triplet "${VEMO_CROSS_PREFIX}" NAME)
  string(REGEX REPLACE "-$" "" vemo_triplet "${vemo_triplet}")
  set(vemo_runtime_root "/usr/${vemo_triplet}")
endif()

set(CMAKE_CROSSCOMPILING_EMULATOR "${VEMO_EMULATOR};-L;${vemo_runtime_root}")

# Libraries and headers come from the target only; programs from the host.
set(CMAKE_FIND_ROOT_PATH "${vemo_runtime_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
