# VEMO_QEMU_PROGRAM: the emulator that runs the device's ARM programs on this
# machine, the build's bin/qemu-arm, made by the build step vemo_qemu
# (cmake/qemu/Build.cmake): qemu's arm-linux-user from Debian's own source
# with the project's patch cmake/qemu/old-kernel-2.6.35.patch, which adds the
# 2.6.35 kernel personality (-old-kernel 2.6.35, QEMU_OLD_KERNEL), and
# cmake/qemu/fault-injection.patch on top, which makes one chosen guest
# system call fail (-fault, QEMU_FAULT) for the fault sweep.
#
# Debian's qemu-arm-static implements every modern system call itself, so
# a device program's fallbacks for an old kernel never run under it; the
# personality refuses what 2.6.35 lacks. The source is pinned by its
# upstream tarball and taken in whatever Debian revision the machine has
# (cmake/DebianSource.cmake); it is built once per machine (below
# VEMO_CACHE_HOME), at the first build that needs it, and configuring
# fetches nothing. -DVEMO_QEMU=PATH
# uses another build with the personality.
if(DEFINED vemo_qemu_done)
  return()
endif()
set(vemo_qemu_done TRUE)

set(VEMO_QEMU "" CACHE FILEPATH
    "qemu-arm with the 2.6.35 personality; empty to build it from Debian's source")

include("${CMAKE_CURRENT_LIST_DIR}/DebianSource.cmake")
set(VEMO_QEMU_PROGRAM "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/qemu-arm")
set(vemo_qemu_script "${CMAKE_CURRENT_LIST_DIR}/qemu/Build.cmake")
# Run at every build: it is quick once the machine's emulator is there, and
# it says in every build log which revision the emulator is.
add_custom_target(vemo_qemu ALL
  COMMAND "${CMAKE_COMMAND}" "-DOUT=${VEMO_QEMU_PROGRAM}"
          "-DGIVEN=${VEMO_QEMU}" "-DVEMO_CACHE_HOME=${VEMO_CACHE_HOME}"
          -P "${vemo_qemu_script}"
  BYPRODUCTS "${VEMO_QEMU_PROGRAM}" "${VEMO_QEMU_PROGRAM}.build"
  COMMENT "The emulator with the 2.6.35 personality"
  VERBATIM)
