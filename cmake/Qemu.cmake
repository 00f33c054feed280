# VEMO_QEMU_PROGRAM: the emulator that runs the device's ARM programs on this
# machine, qemu's arm-linux-user built from Debian's own source package with
# the project's patch (cmake/qemu/old-kernel-2.6.35.patch), which adds the
# 2.6.35 kernel personality (-old-kernel 2.6.35, QEMU_OLD_KERNEL), and
# cmake/qemu/fault-injection.patch on top, which makes one chosen guest
# system call fail (-fault, QEMU_FAULT) for the fault sweep.
#
# Debian's qemu-arm-static implements every modern system call itself, so
# a device program's fallbacks for an old kernel never run under it; the
# personality refuses what 2.6.35 lacks. The source is pinned: the patch is
# written for one Debian version, and the .dsc's own SHA-256 is checked
# before dpkg-source checks the tarballs against the .dsc, by
# cmake/qemu/Source.cmake, which also fetches the source of bench/insn-tools'
# unpatched build. It is fetched with apt-get source (./dev enables
# Debian's source lists), patched and
# built once per machine, below VEMO_QEMU_CACHE, at configure time; build
# directories share it, under a lock. -DVEMO_QEMU=PATH uses another build,
# -DVEMO_QEMU_SOURCE=DIR an unpacked source tree of the pinned version.
if(DEFINED vemo_qemu_done)
  return()
endif()
set(vemo_qemu_done TRUE)

include("${CMAKE_CURRENT_LIST_DIR}/qemu/Source.cmake")
# Applied in this order; the cached build is named after all of them.
set(VEMO_QEMU_PATCHES "${CMAKE_CURRENT_LIST_DIR}/qemu/old-kernel-2.6.35.patch"
    "${CMAKE_CURRENT_LIST_DIR}/qemu/fault-injection.patch")

set(VEMO_QEMU "" CACHE FILEPATH
    "qemu-arm with the 2.6.35 personality; empty to build it from Debian's source")
set(VEMO_QEMU_SOURCE "" CACHE PATH
    "Unpacked Debian qemu source of the pinned version; empty to fetch it")
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(vemo_cache_home "$ENV{XDG_CACHE_HOME}")
else()
  set(vemo_cache_home "$ENV{HOME}/.cache")
endif()
set(VEMO_QEMU_CACHE "${vemo_cache_home}/vemo" CACHE PATH
    "Where the patched emulator is built once per machine")

function(vemo_build_qemu out)
  set(patch_sums "")
  foreach(patch IN LISTS VEMO_QEMU_PATCHES)
    file(SHA256 "${patch}" sum)
    string(APPEND patch_sums "${sum}")
  endforeach()
  string(SHA256 patch_sum "${patch_sums}")
  string(SUBSTRING "${patch_sum}" 0 12 patch_id)
  string(REPLACE ":" "_" version "${VEMO_QEMU_VERSION}")
  set(home "${VEMO_QEMU_CACHE}/qemu-arm-${version}-${patch_id}")
  set(program "${home}/qemu-arm")
  if(NOT EXISTS "${program}")
    file(MAKE_DIRECTORY "${VEMO_QEMU_CACHE}")
    # Build directories configured at the same time build it once.
    file(LOCK "${home}.lock" GUARD FUNCTION TIMEOUT 1800)
  endif()
  if(NOT EXISTS "${program}")
    set(work "${home}.work")
    file(REMOVE_RECURSE "${work}")
    file(MAKE_DIRECTORY "${work}")
    message(STATUS "Building the emulator (Debian's qemu ${VEMO_QEMU_VERSION}"
            " with the 2.6.35 personality) in ${work}")
    vemo_qemu_source("${work}" source)
    # A tree of its own, so that a given source stays as it was.
    file(COPY "${source}/" DESTINATION "${work}/patched")
    foreach(patch IN LISTS VEMO_QEMU_PATCHES)
      get_filename_component(name "${patch}" NAME)
      vemo_qemu_step("patch ${patch}" "${work}/${name}.log"
                     patch -p1 --forward --batch -d "${work}/patched"
                     -i "${patch}")
    endforeach()
    file(MAKE_DIRECTORY "${work}/patched/build")
    vemo_qemu_step("configure" "${work}/configure.log"
                   "${CMAKE_COMMAND}" -E chdir "${work}/patched/build"
                   ../configure --target-list=arm-linux-user
                   --disable-system --disable-tools --disable-docs --static)
    # The project's one setting for parallel work, else the CPUs this
    # process may use (nproc counts its affinity mask).
    set(jobs "$ENV{JOBS}")
    if(NOT jobs)
      execute_process(COMMAND nproc OUTPUT_VARIABLE jobs
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    if(NOT jobs MATCHES "^[1-9][0-9]*$")
      set(jobs 1)
    endif()
    vemo_qemu_step("ninja qemu-arm" "${work}/ninja.log"
                   ninja -C "${work}/patched/build" -j${jobs} qemu-arm)
    file(MAKE_DIRECTORY "${home}")
    file(COPY_FILE "${work}/patched/build/qemu-arm" "${program}.new")
    file(RENAME "${program}.new" "${program}")
    file(REMOVE_RECURSE "${work}")
  endif()
  set(${out} "${program}" PARENT_SCOPE)
endfunction()

# VEMO_QEMU_PROGRAM: the emulator this build uses, a copy of the machine's
# in the build's program directory, where whoever may run the build's
# programs may run it too (the machine's build is below the home of the
# user who configured first).
if(VEMO_QEMU)
  set(VEMO_QEMU_PROGRAM "${VEMO_QEMU}")
else()
  vemo_build_qemu(vemo_qemu_machine)
  set(VEMO_QEMU_PROGRAM "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/qemu-arm")
  file(MAKE_DIRECTORY "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  file(COPY_FILE "${vemo_qemu_machine}" "${VEMO_QEMU_PROGRAM}"
       ONLY_IF_DIFFERENT)
endif()
