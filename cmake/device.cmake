# Toolchain of the device build: one fully static 32-bit ARM EABI program,
# ARMv5TE and soft-float, on musl's C library. It has no program interpreter
# and no shared libraries, so it runs on any 32-bit ARM EABI CPU from ARMv5TE
# up (hard-float userlands included: nothing is shared with them) and needs
# nothing of the device but its kernel. musl is used because its calls fall
# back to what a 2.6.35 kernel has when a newer call returns ENOSYS.
#
# By default: Debian's arm-linux-gnueabi cross compiler with musl for armel
# (package musl-dev:armel). Debian has no C++ library built for musl, so the
# compiler's own libstdc++ (built against glibc) is linked with musl's libc.a;
# cmake/device/ holds the small compatibility layer that needs and the check
# that keeps its calls into the C library to a reviewed list.
#
# A vendor SDK whose compiler targets musl of its own is used instead with
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/device.cmake \
#     -DCMAKE_C_COMPILER=/opt/sdk/bin/arm-vendor-linux-musleabi-gcc \
#     -DCMAKE_CXX_COMPILER=/opt/sdk/bin/arm-vendor-linux-musleabi-g++
#
# (or -DVEMO_CROSS_PREFIX=/opt/sdk/bin/arm-vendor-linux-musleabi-, and
# -DVEMO_SYSROOT=DIR for a sysroot apart from the compiler's), and then links
# statically against the SDK's own libraries, without the compatibility
# layer. Compilers for anything but soft-float 32-bit ARM EABI Linux are
# refused with the reason.
#
# Programs run on the build machine through qemu user mode as an ARMv5TE CPU
# (arm926) that reports the device's kernel release: by default the
# project's own build of qemu with the 2.6.35 personality (cmake/Qemu.cmake,
# set up in CMakeLists.txt once the project is there), or VEMO_EMULATOR
# (qemu-arm-static for Debian's, without the personality).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(VEMO_CROSS_PREFIX "arm-linux-gnueabi-" CACHE STRING
    "Path and prefix of the cross tools (<prefix>gcc, <prefix>g++, <prefix>strip)")
set(VEMO_SYSROOT "" CACHE PATH
    "Sysroot of a vendor SDK; empty for Debian's compiler with musl")
set(VEMO_EMULATOR "" CACHE STRING
    "User-mode emulator that runs target programs on the build machine; \
empty for the project's own, with the 2.6.35 personality (cmake/Qemu.cmake)")
set(VEMO_EMULATOR_CPU "arm926" CACHE STRING "CPU the emulator presents")
set(VEMO_EMULATOR_RELEASE "2.6.35.3" CACHE STRING
    "Kernel release the emulator reports to the programs it runs")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEMO_CROSS_PREFIX VEMO_SYSROOT
     VEMO_EMULATOR VEMO_EMULATOR_CPU VEMO_EMULATOR_RELEASE)

# A user's own compilers (-DCMAKE_C_COMPILER and -DCMAKE_CXX_COMPILER, as a
# build system gives its SDK's) are used when they make what the device
# runs, and refused with the reason otherwise; never replaced. They are
# asked what they target: a soft-float 32-bit ARM Linux compiler either
# for musl (an SDK's own C library, used as the SDK's sysroot has it) or
# for glibc (built against Debian's musl for armel, as the default is).
if(NOT CMAKE_C_COMPILER AND NOT CMAKE_CXX_COMPILER)
  set(CMAKE_C_COMPILER "${VEMO_CROSS_PREFIX}gcc")
  set(CMAKE_CXX_COMPILER "${VEMO_CROSS_PREFIX}g++")
endif()
if(NOT CMAKE_C_COMPILER OR NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "The device build takes a C and a C++ compiler of "
          "one toolchain: give both CMAKE_C_COMPILER and "
          "CMAKE_CXX_COMPILER, or neither for ${VEMO_CROSS_PREFIX}gcc and "
          "${VEMO_CROSS_PREFIX}g++")
endif()
set(vemo_targets "")
foreach(vemo_compiler "${CMAKE_C_COMPILER}" "${CMAKE_CXX_COMPILER}")
  execute_process(COMMAND "${vemo_compiler}" -dumpmachine
                  OUTPUT_VARIABLE vemo_target RESULT_VARIABLE vemo_rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT vemo_rc EQUAL 0)
    message(FATAL_ERROR "The device build cannot run the compiler "
            "${vemo_compiler} (${vemo_compiler} -dumpmachine failed)")
  endif()
  if(NOT vemo_target MATCHES "^arm[^-]*(-[^-]+)*-linux-(gnu|musl)eabi$")
    message(FATAL_ERROR "The device build refuses the compiler "
            "${vemo_compiler}: it targets ${vemo_target}, and the device "
            "runs soft-float 32-bit ARM EABI Linux programs; give an SDK's "
            "arm-…-linux-musleabi (or -gnueabi) compilers, not hard-float "
            "(…eabihf) or another machine's")
  endif()
  list(APPEND vemo_targets "${vemo_target}")
endforeach()
list(REMOVE_DUPLICATES vemo_targets)
list(LENGTH vemo_targets vemo_count)
if(NOT vemo_count EQUAL 1)
  message(FATAL_ERROR "The device build refuses CMAKE_C_COMPILER "
          "${CMAKE_C_COMPILER} with CMAKE_CXX_COMPILER "
          "${CMAKE_CXX_COMPILER}: they target ${vemo_targets}, not one "
          "toolchain")
endif()
set(VEMO_COMPILER_TARGET "${vemo_targets}")
# Its strip, beside it.
string(REGEX REPLACE "(gcc|cc)$" "strip" vemo_strip "${CMAKE_C_COMPILER}")
set(CMAKE_STRIP "${vemo_strip}" CACHE FILEPATH "Cross strip")
# What the emulator is told, whichever it is: the CPU and the release
# (CMakeLists.txt puts the project's own emulator in front of it later).
set(VEMO_EMULATOR_ARGS -cpu "${VEMO_EMULATOR_CPU}" -r "${VEMO_EMULATOR_RELEASE}")
if(VEMO_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VEMO_EMULATOR}" ${VEMO_EMULATOR_ARGS})
endif()

set(vemo_target_flags "-march=armv5te -marm -mfloat-abi=soft")
# Unused functions and data are dropped from the program.
set(vemo_size_flags "-ffunction-sections -fdata-sections")

# An SDK's own C library: given as a sysroot, or the musl a compiler that
# targets it brings.
if(VEMO_SYSROOT OR VEMO_COMPILER_TARGET MATCHES "-musleabi$")
  if(VEMO_SYSROOT)
    set(CMAKE_SYSROOT "${VEMO_SYSROOT}")
  else()
    execute_process(COMMAND "${CMAKE_C_COMPILER}" -print-sysroot
                    OUTPUT_VARIABLE VEMO_SYSROOT OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT CMAKE_IN_TRY_COMPILE AND NOT vemo_device_build_said)
    message(STATUS "Device build: ${CMAKE_C_COMPILER} and its own C "
            "library, linked statically")
    set(vemo_device_build_said TRUE)
  endif()
  set(vemo_compile "${vemo_target_flags} ${vemo_size_flags}")
  set(vemo_link_head "-static -Wl,--gc-sections")
  set(vemo_link_tail_c "")
  set(vemo_link_tail_cxx "")
  set(VEMO_LIBC_COMPAT OFF)
  set(CMAKE_FIND_ROOT_PATH "${VEMO_SYSROOT}")
else()
  set(VEMO_MUSL_INCLUDE "/usr/include/arm-linux-musleabi")
  set(VEMO_MUSL_LIB "/usr/lib/arm-linux-musleabi")
  if(NOT EXISTS "${VEMO_MUSL_LIB}/libc.a")
    message(FATAL_ERROR "The device build needs musl for armel: "
            "dpkg --add-architecture armel && apt-get install musl-dev:armel")
  endif()
  # The compiler's own directories: its libstdc++ headers and libraries, and
  # its built-in headers (stddef.h and friends).
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=libstdc++.a
                  OUTPUT_VARIABLE vemo_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-libgcc-file-name
                  OUTPUT_VARIABLE vemo_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -dumpmachine
                  OUTPUT_VARIABLE vemo_triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -dumpversion
                  OUTPUT_VARIABLE vemo_gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(vemo_gcc_dir "${vemo_libgcc}" DIRECTORY)
  get_filename_component(vemo_libstdcxx "${vemo_libstdcxx}" REALPATH)
  get_filename_component(vemo_cxx_root "${vemo_gcc_dir}/../../../../${vemo_triplet}/include/c++/${vemo_gcc_version}" REALPATH)
  if(NOT EXISTS "${vemo_cxx_root}/string")
    message(FATAL_ERROR "No C++ headers of ${CMAKE_CXX_COMPILER} in ${vemo_cxx_root}")
  endif()
  set(VEMO_LIBSTDCXX "${vemo_libstdcxx}")
  set(VEMO_LIBGCC_DIR "${vemo_gcc_dir}")

  # Header search: the compatibility headers first (they wrap a few C++
  # library headers and C headers), then the C++ library, then musl, then
  # the compiler's built-in headers.
  set(vemo_compat "${CMAKE_CURRENT_LIST_DIR}/device/include")
  set(vemo_includes "-nostdinc -isystem ${vemo_compat}"
      "-isystem ${vemo_cxx_root}"
      "-isystem ${vemo_cxx_root}/${vemo_triplet}"
      "-isystem ${vemo_cxx_root}/backward"
      "-isystem ${VEMO_MUSL_INCLUDE}"
      "-isystem ${vemo_gcc_dir}/include")
  string(JOIN " " vemo_includes ${vemo_includes})
  set(vemo_compile "${vemo_target_flags} ${vemo_size_flags} ${vemo_includes}")

  # The whole link is spelled out: musl's start files, then the program,
  # then the C++ library, musl's C library and the compiler's support
  # library, then the end files. The linker map records which members of
  # each archive were linked, for the checks of what a program links.
  set(vemo_link_head "-static -nostdlib -L${VEMO_MUSL_LIB} -Wl,--gc-sections ${VEMO_MUSL_LIB}/crt1.o ${VEMO_MUSL_LIB}/crti.o ${vemo_gcc_dir}/crtbeginT.o")
  set(vemo_link_tail_c "-Wl,--start-group ${VEMO_MUSL_LIB}/libc.a ${vemo_gcc_dir}/libgcc.a ${vemo_gcc_dir}/libgcc_eh.a -Wl,--end-group ${vemo_gcc_dir}/crtend.o ${VEMO_MUSL_LIB}/crtn.o")
  set(vemo_link_tail_cxx "${vemo_libstdcxx} ${vemo_link_tail_c}")
  set(VEMO_LIBC_COMPAT ON)
  set(CMAKE_FIND_ROOT_PATH "${VEMO_MUSL_LIB}")
  if(NOT CMAKE_IN_TRY_COMPILE AND NOT vemo_device_build_said)
    message(STATUS "Device build: ${CMAKE_C_COMPILER} with Debian's musl "
            "for armel and the compatibility layer (cmake/device/)")
    set(vemo_device_build_said TRUE)
  endif()
endif()

# What every compile and link of the device build needs is part of the
# rules themselves, not of CMAKE_<LANG>_FLAGS or CMAKE_EXE_LINKER_FLAGS, so
# that flags a user gives add to it rather than replace it.
foreach(lang C CXX)
  set(CMAKE_${lang}_COMPILE_OBJECT
      "<CMAKE_${lang}_COMPILER> ${vemo_compile} <DEFINES> <INCLUDES> <FLAGS> -o <OBJECT> -c <SOURCE>")
endforeach()
set(CMAKE_C_LINK_EXECUTABLE
    "<CMAKE_C_COMPILER> ${vemo_target_flags} <FLAGS> <CMAKE_C_LINK_FLAGS> ${vemo_link_head} <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${vemo_link_tail_c}")
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_CXX_COMPILER> ${vemo_target_flags} <FLAGS> <CMAKE_CXX_LINK_FLAGS> ${vemo_link_head} <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${vemo_link_tail_cxx}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
