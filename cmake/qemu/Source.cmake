# Debian's qemu source of the one version the project builds from, fetched
# and checked in one place: for the emulator of the device build
# (cmake/Qemu.cmake, which patches it) and for the instruction-counting
# build of the bench (bench/insn-tools, which builds it unpatched).
#
# vemo_qemu_source(WORK OUT_DIR): fetches the source with apt-get source
# from the machine's own deb-src entries into WORK and unpacks it into
# WORK/src, unless VEMO_QEMU_SOURCE names an unpacked tree, and sets OUT_DIR
# to the tree. The .dsc's own SHA-256 is checked against the pin before
# dpkg-source checks the tarballs against the .dsc, and the unpacked tree's
# changelog must name the pinned version; anything else stops with why.
#
# Run as a script, cmake -DWORK=DIR -P Source.cmake leaves the checked
# tree in DIR/src (DIR empty or new) and exits non-zero on any failure.

set(VEMO_QEMU_VERSION "1:7.2+dfsg-7+deb12u18")
set(VEMO_QEMU_DSC "qemu_7.2+dfsg-7+deb12u18.dsc")
set(VEMO_QEMU_DSC_SHA256
    "6b6bd27b947ec89e40a1d6b26d9c9f3c698ca691da13163e0483f6061bbb20b3")

# Runs one step of the build with its standard output and error in the one
# file `log` (ninja and patch say what failed on standard output); stops the
# configuration with that log's tail.
function(vemo_qemu_step what log)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc
                  OUTPUT_FILE "${log}" ERROR_FILE "${log}")
  if(NOT rc EQUAL 0)
    file(READ "${log}" tail)
    string(LENGTH "${tail}" size)
    if(size GREATER 2000)
      math(EXPR from "${size} - 2000")
      string(SUBSTRING "${tail}" ${from} -1 tail)
    endif()
    message(FATAL_ERROR "Building the emulator: ${what} failed (log: ${log}):"
            "\n${tail}")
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

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT WORK)
    message(FATAL_ERROR "usage: cmake -DWORK=DIR -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  file(MAKE_DIRECTORY "${WORK}")
  vemo_qemu_source("${WORK}" source)
endif()
