# cmake -DOUT=FILE [-DGIVEN=PATH] [-DPREPARE_ONLY=ON] -P cmake/qemu/Build.cmake
#
# The emulator of a build, run as a build step (target vemo_qemu), never at
# configure time: OUT becomes qemu's arm-linux-user with the 2.6.35
# personality (old-kernel-2.6.35.patch) and the fault injection
# (fault-injection.patch), built from Debian's qemu source of the pinned
# upstream (cmake/debian-sources.txt) and the best revision of it the
# machine can have (cmake/DebianSource.cmake), once per machine below
# VEMO_CACHE_HOME; OUT.build says which ("Debian's qemu 1:7.2+dfsg-7+…").
# The log says so at every build.
#
# GIVEN: an emulator with the personality built elsewhere
# (-DVEMO_QEMU=PATH), copied instead. PREPARE_ONLY: fetch, check and patch
# the source in OUT.work and stop there, saying which revision took the
# patches (a check of a revision without an hour's build on a small machine).
#
# Where no source can be had, OUT is Debian's qemu-arm-static, without the
# personality, and OUT.build is removed: the build says so, and every test
# that needs the personality fails.
cmake_minimum_required(VERSION 3.20)
include("${CMAKE_CURRENT_LIST_DIR}/../DebianSource.cmake")
vemo_debian_pin(qemu VEMO_QEMU_UPSTREAM VEMO_QEMU_ORIG_SHA256)

if(NOT OUT)
  message(FATAL_ERROR "usage: cmake -DOUT=FILE -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
# Applied in this order; a machine's build is named after all of them.
set(patches "${CMAKE_CURRENT_LIST_DIR}/old-kernel-2.6.35.patch"
    "${CMAKE_CURRENT_LIST_DIR}/fault-injection.patch")

# Runs one step with its standard output and error in the one file `log`
# (ninja and patch say what failed on standard output); stops with that
# log's tail.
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

function(vemo_qemu_publish program build)
  get_filename_component(dir "${OUT}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${program}" "${OUT}" ONLY_IF_DIFFERENT)
  if(build)
    file(WRITE "${OUT}.build.new" "${build}\n")
    file(COPY_FILE "${OUT}.build.new" "${OUT}.build" ONLY_IF_DIFFERENT)
    file(REMOVE "${OUT}.build.new")
  else()
    file(REMOVE "${OUT}.build")
  endif()
endfunction()

if(GIVEN)
  vemo_qemu_publish("${GIVEN}" "${GIVEN}, given with -DVEMO_QEMU")
  message(STATUS "Emulator: ${GIVEN} (-DVEMO_QEMU)")
  return()
endif()

set(patch_sums "")
foreach(patch IN LISTS patches)
  file(SHA256 "${patch}" sum)
  string(APPEND patch_sums "${sum}")
endforeach()
string(SHA256 patch_sum "${patch_sums}")
string(SUBSTRING "${patch_sum}" 0 12 patch_id)

# The project's one setting for parallel work, else the CPUs this process
# may use (nproc counts its affinity mask).
set(jobs "$ENV{JOBS}")
if(NOT jobs)
  execute_process(COMMAND nproc OUTPUT_VARIABLE jobs
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT jobs MATCHES "^[1-9][0-9]*$")
  set(jobs 1)
endif()

# Builds the emulator of Debian's qemu `version` into `home`, unless it is
# there; `built` is false when that source cannot be had.
function(vemo_qemu_build version home built)
  set(${built} FALSE PARENT_SCOPE)
  set(program "${home}/qemu-arm")
  if(EXISTS "${program}")
    set(${built} TRUE PARENT_SCOPE)
    return()
  endif()
  file(MAKE_DIRECTORY "${VEMO_CACHE_HOME}")
  # Builds running at the same time build it once.
  file(LOCK "${home}.lock" GUARD FUNCTION TIMEOUT 1800)
  if(EXISTS "${program}")
    set(${built} TRUE PARENT_SCOPE)
    return()
  endif()
  set(work "${home}.work")
  file(REMOVE_RECURSE "${work}")
  message(STATUS "Building the emulator (Debian's qemu ${version} with the "
          "2.6.35 personality) in ${work}")
  vemo_debian_source(qemu "${version}" "${VEMO_QEMU_ORIG_SHA256}" "${work}"
                     tree)
  if(NOT tree)
    return()
  endif()
  foreach(patch IN LISTS patches)
    get_filename_component(name "${patch}" NAME)
    # A revision whose own patches moved what the project's patch touches
    # is refused before the tree is changed, naming it.
    execute_process(COMMAND patch -p1 --forward --batch --dry-run -d "${tree}"
                            -i "${patch}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${name} does not apply to Debian's qemu "
              "${version}:\n${log}")
    endif()
    vemo_qemu_step("patch ${name}" "${work}/${name}.log"
                   patch -p1 --forward --batch -d "${tree}" -i "${patch}")
  endforeach()
  if(PREPARE_ONLY)
    message(STATUS "Emulator source: Debian's qemu ${version}, the project's "
            "patches applied in ${tree}")
    set(${built} TRUE PARENT_SCOPE)
    return()
  endif()
  file(MAKE_DIRECTORY "${tree}/build")
  vemo_qemu_step("configure" "${work}/configure.log"
                 "${CMAKE_COMMAND}" -E chdir "${tree}/build"
                 ../configure --target-list=arm-linux-user
                 --disable-system --disable-tools --disable-docs --static)
  vemo_qemu_step("ninja qemu-arm" "${work}/ninja.log"
                 ninja -C "${tree}/build" -j${jobs} qemu-arm)
  file(MAKE_DIRECTORY "${home}")
  file(COPY_FILE "${tree}/build/qemu-arm" "${program}.new")
  file(RENAME "${program}.new" "${program}")
  file(REMOVE_RECURSE "${work}")
  set(${built} TRUE PARENT_SCOPE)
endfunction()

vemo_debian_candidates(qemu "${VEMO_QEMU_UPSTREAM}" versions)
foreach(version IN LISTS versions)
  string(REPLACE ":" "_" name "${version}")
  set(home "${VEMO_CACHE_HOME}/qemu-arm-${name}-${patch_id}")
  if(PREPARE_ONLY)
    set(home "${OUT}")
  endif()
  vemo_qemu_build("${version}" "${home}" built)
  if(built AND PREPARE_ONLY)
    return()
  elseif(built)
    vemo_qemu_publish("${home}/qemu-arm" "Debian's qemu ${version}")
    message(STATUS "Emulator: Debian's qemu ${version} with the 2.6.35 "
            "personality (${home}/qemu-arm)")
    return()
  endif()
endforeach()

set(debian "/usr/bin/qemu-arm-static")
if(NOT EXISTS "${debian}")
  message(FATAL_ERROR "No Debian source of qemu ${VEMO_QEMU_UPSTREAM} can be "
          "had (the machine's source lists serve none, ./dev enables "
          "Debian's, and ${VEMO_SOURCE_CACHE}/qemu holds none), and there is "
          "no ${debian} (package qemu-user-static) to fall back to")
endif()
vemo_qemu_publish("${debian}" "")
message(WARNING "No Debian source of qemu ${VEMO_QEMU_UPSTREAM} can be had "
        "(the machine's source lists serve none, ./dev enables Debian's, and "
        "${VEMO_SOURCE_CACHE}/qemu holds none): the emulator is Debian's "
        "${debian}, WITHOUT the 2.6.35 personality, and every test that "
        "needs it fails")
