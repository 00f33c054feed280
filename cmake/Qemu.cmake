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
# before dpkg-source checks the tarballs against the .dsc. It is fetched
# with apt-get source (./dev enables Debian's source lists), patched and
# built once per machine, below VEMO_QEMU_CACHE, at configure time; build
# directories share it, under a lock. -DVEMO_QEMU=PATH uses another build,
# -DVEMO_QEMU_SOURCE=DIR an unpacked source tree of the pinned version.
if(DEFINED vemo_qemu_done)
  return()
endif()
set(vemo_qemu_done TRUE)

set(VEMO_QEMU_VERSION "1:7.2+dfsg-7+deb12u18")
set(VEMO_QEMU_DSC "qemu_7.2+dfsg-7+deb12u18.dsc")
set(VEMO_QEMU_DSC_SHA256
    "6b6bd27b947ec89e40a1d6b26d9c9f3c698ca691da13163e0483f6061bbb20b3")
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

# Runs one step of the build; stops the configuration with its log's tail.
function(vemo_qemu_step what log)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc
                  OUTPUT_FILE "${log}" ERROR_FILE "${log}.err")
  if(NOT rc EQUAL 0)
    file(READ "${log}.err" tail)
    string(LENGTH "${tail}" size)
    if(size GREATER 2000)
      math(EXPR from "${size} - 2000")
      string(SUBSTRING "${tail}" ${from} -1 tail)
    endif()
    message(FATAL_ERROR "Building the emulator: ${what} failed (log: ${log}, "
            "${log}.err):\n${tail}")
  endif()
endfunction()

# Fetches the pinned source into `work`/src, unless VEMO_QEMU_SOURCE names
# one, and checks that it is the version the patch is written for.
function(vemo_qemu_source work out_dir)
  set(dir "${VEMO_QEMU_SOURCE}")
  if(NOT dir)
    set(dir "${work}/src")
    execute_process(COMMAND apt-get source --download-only
                            "qemu=${VEMO_QEMU_VERSION}"
                    WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc
                    OUTPUT_QUIET ERROR_VARIABLE why)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${work}/${VEMO_QEMU_DSC}")
      message(FATAL_ERROR "apt-get source qemu=${VEMO_QEMU_VERSION} failed: "
              "the emulator's patch is written for Debian's qemu "
              "${VEMO_QEMU_VERSION}, which needs Debian's source lists "
              "(./dev enables them) and that version in them, or "
              "-DVEMO_QEMU_SOURCE=DIR:\n${why}")
    endif()
    file(SHA256 "${work}/${VEMO_QEMU_DSC}" sum)
    if(NOT sum STREQUAL VEMO_QEMU_DSC_SHA256)
      message(FATAL_ERROR "${work}/${VEMO_QEMU_DSC} has SHA-256 ${sum}, not "
              "the pinned ${VEMO_QEMU_DSC_SHA256} of qemu ${VEMO_QEMU_VERSION}")
    endif()
    # dpkg-source checks every file the .dsc lists against its checksums.
    vemo_qemu_step("dpkg-source -x ${VEMO_QEMU_DSC}" "${work}/dpkg-source.log"
                   dpkg-source --require-strong-checksums -x
                   "${work}/${VEMO_QEMU_DSC}" "${dir}")
  endif()
  execute_process(COMMAND dpkg-parsechangelog -l "${dir}/debian/changelog"
                          -S Version
                  OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT version STREQUAL VEMO_QEMU_VERSION)
    message(FATAL_ERROR "${dir} is Debian's qemu '${version}': the emulator's "
            "patch is written for ${VEMO_QEMU_VERSION} alone")
  endif()
  set(${out_dir} "${dir}" PARENT_SCOPE)
endfunction()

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
    set(jobs "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}")
    if(NOT jobs)
      set(jobs 8)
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
