# vemo_sodium: the Ed25519 and SHA-2 code of libsodium.
#
# The host links Debian's libsodium-dev. A device build compiles the few
# source files that verification needs from Debian's source package, built
# against the device's own C library headers: Debian's prebuilt libsodium.a
# is built against glibc, whose structures differ from musl's. The source is
# fetched and unpacked once per build directory (apt-get source, with
# Debian's patches applied by dpkg-source -x). Only these files are compiled,
# so nothing of libsodium's random-bytes code or its run-time CPU dispatch
# is there to link: sodium_init() is never called, and the references that
# remain to randombytes_buf and sodium_misuse sit in functions the program
# never reaches, which --gc-sections discards before they are resolved.
if(TARGET vemo_sodium)
  return()
endif()

# The one libsodium the project is built and tested with: Debian's source
# of this version on the device, the same upstream version on the host.
set(vemo_sodium_debian_version "1.0.18-1+deb12u1")
set(vemo_sodium_upstream_version "1.0.18")

if(NOT CMAKE_CROSSCOMPILING)
  find_path(VEMO_SODIUM_INCLUDE sodium.h REQUIRED)
  find_library(VEMO_SODIUM_LIBRARY sodium REQUIRED)
  file(STRINGS "${VEMO_SODIUM_INCLUDE}/sodium/version.h" vemo_line
       REGEX "define SODIUM_VERSION_STRING")
  string(REGEX REPLACE ".*\"(.*)\".*" "\\1" vemo_host_version "${vemo_line}")
  if(NOT vemo_host_version STREQUAL vemo_sodium_upstream_version)
    message(FATAL_ERROR "libsodium-dev is version ${vemo_host_version}; the "
            "project is built with ${vemo_sodium_upstream_version}")
  endif()
  add_library(vemo_sodium INTERFACE)
  target_include_directories(vemo_sodium SYSTEM INTERFACE
                             "${VEMO_SODIUM_INCLUDE}")
  target_link_libraries(vemo_sodium INTERFACE "${VEMO_SODIUM_LIBRARY}")
  return()
endif()

set(VEMO_SODIUM_SOURCE "" CACHE PATH
    "Unpacked libsodium source for the device build; empty to fetch Debian's")
set(vemo_sodium_dir "${VEMO_SODIUM_SOURCE}")
if(NOT vemo_sodium_dir)
  set(vemo_fetch "${CMAKE_BINARY_DIR}/libsodium")
  set(vemo_sodium_dir "${vemo_fetch}/src")
  if(NOT EXISTS "${vemo_sodium_dir}/src/libsodium")
    file(REMOVE_RECURSE "${vemo_fetch}")
    file(MAKE_DIRECTORY "${vemo_fetch}")
    message(STATUS "Fetching Debian's libsodium source "
            "${vemo_sodium_debian_version} into ${vemo_fetch}")
    execute_process(COMMAND apt-get source --download-only
                            "libsodium=${vemo_sodium_debian_version}"
                    WORKING_DIRECTORY "${vemo_fetch}"
                    RESULT_VARIABLE vemo_rc OUTPUT_QUIET)
    file(GLOB vemo_dsc "${vemo_fetch}/libsodium_*.dsc")
    if(NOT vemo_rc EQUAL 0 OR NOT vemo_dsc)
      message(FATAL_ERROR "apt-get source libsodium="
              "${vemo_sodium_debian_version} failed: the device build with "
              "keys needs Debian's source lists (./dev enables them) or "
              "-DVEMO_SODIUM_SOURCE=DIR")
    endif()
    execute_process(COMMAND dpkg-source -x ${vemo_dsc} "${vemo_sodium_dir}"
                    WORKING_DIRECTORY "${vemo_fetch}"
                    RESULT_VARIABLE vemo_rc OUTPUT_QUIET)
    if(NOT vemo_rc EQUAL 0)
      message(FATAL_ERROR "dpkg-source -x ${vemo_dsc} failed")
    endif()
  endif()
endif()

# A tree fetched here, reused or not, is the pinned version.
if(NOT VEMO_SODIUM_SOURCE)
  file(GLOB vemo_dsc "${vemo_fetch}/libsodium_*.dsc")
  set(vemo_found_version "none")
  if(vemo_dsc)
    file(STRINGS "${vemo_dsc}" vemo_line REGEX "^Version: ")
    string(REGEX REPLACE "^Version: " "" vemo_found_version "${vemo_line}")
  endif()
  if(NOT vemo_found_version STREQUAL vemo_sodium_debian_version)
    message(FATAL_ERROR "The libsodium source in ${vemo_fetch} is version "
            "${vemo_found_version}; the project compiles "
            "${vemo_sodium_debian_version} (remove the directory to fetch it)")
  endif()
endif()

set(s "${vemo_sodium_dir}/src/libsodium")

set(vemo_sodium_sources
  "${s}/crypto_sign/ed25519/ref10/open.c"
  "${s}/crypto_sign/ed25519/ref10/sign.c"
  "${s}/crypto_sign/ed25519/ref10/keypair.c"
  "${s}/crypto_core/ed25519/ref10/ed25519_ref10.c"
  "${s}/crypto_hash/sha256/cp/hash_sha256_cp.c"
  "${s}/crypto_hash/sha512/cp/hash_sha512_cp.c"
  "${s}/crypto_verify/sodium/verify.c"
  "${s}/sodium/utils.c"
)

# Every file the compiler reads from libsodium's own tree, headers
# included, is the one the project reviewed: the compiler's own account of
# what it reads (-M, with the library's flags) must name no file off the
# list cmake/sodium-sources.sha256, and every file on the list must have
# its SHA-256 there, at configure time and again before every build of the
# library (target vemo_sodium_pin).
set(vemo_sodium_flags -DCONFIGURED=1 -DNATIVE_LITTLE_ENDIAN=1 -DSODIUM_STATIC=1
    -DHAVE_WEAK_SYMBOLS=1 -DHAVE_INLINE_ASM=1 -DSODIUM_LIBRARY_MINIMAL=1
    "-I${s}/include/sodium" -isystem "${s}/include")
separate_arguments(vemo_sodium_toolchain UNIX_COMMAND
                   "${vemo_compile} ${CMAKE_C_FLAGS}")
set(vemo_sodium_read "")
foreach(vemo_source IN LISTS vemo_sodium_sources)
  execute_process(COMMAND "${CMAKE_C_COMPILER}" ${vemo_sodium_toolchain}
                          ${vemo_sodium_flags} -M "${vemo_source}"
                  OUTPUT_VARIABLE vemo_deps RESULT_VARIABLE vemo_rc
                  ERROR_VARIABLE vemo_why)
  if(NOT vemo_rc EQUAL 0)
    message(FATAL_ERROR "libsodium: the compiler could not list what "
            "${vemo_source} reads:\n${vemo_why}")
  endif()
  string(REPLACE "\\\n" " " vemo_deps "${vemo_deps}")
  separate_arguments(vemo_deps UNIX_COMMAND "${vemo_deps}")
  foreach(vemo_dep IN LISTS vemo_deps)
    get_filename_component(vemo_dep "${vemo_dep}" REALPATH)
    string(FIND "${vemo_dep}" "${s}/" vemo_at)
    if(vemo_at EQUAL 0)
      file(RELATIVE_PATH vemo_dep "${s}" "${vemo_dep}")
      list(APPEND vemo_sodium_read "${vemo_dep}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES vemo_sodium_read)
set(VEMO_SODIUM_ROOT "${s}")
set(ROOT "${s}")
set(PIN "${CMAKE_SOURCE_DIR}/cmake/sodium-sources.sha256")
set(READ "${vemo_sodium_read}")
include("${CMAKE_SOURCE_DIR}/cmake/CheckSodiumPin.cmake")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PIN}")
string(REPLACE ";" "\n" vemo_read_lines "${vemo_sodium_read}")
file(WRITE "${CMAKE_BINARY_DIR}/libsodium/read-by-the-compiler.txt"
     "${vemo_read_lines}\n")
add_custom_target(vemo_sodium_pin
  COMMAND "${CMAKE_COMMAND}" "-DROOT=${s}" "-DPIN=${PIN}"
          "-DREAD_FILE=${CMAKE_BINARY_DIR}/libsodium/read-by-the-compiler.txt"
          -P "${CMAKE_SOURCE_DIR}/cmake/CheckSodiumPin.cmake"
  COMMENT "Checking libsodium's sources against the reviewed list"
  VERBATIM)

# One library of those files, compiled as configure would for the device,
# with the definitions in ARGN besides.
function(vemo_sodium_library name)
  add_library(${name} STATIC ${vemo_sodium_sources})
  add_dependencies(${name} vemo_sodium_pin)
  # Third-party code: compiled with its own defaults, not this project's
  # warnings-as-errors, and with the flags upstream's configure adds, which
  # its arithmetic relies on.
  set_target_properties(${name} PROPERTIES COMPILE_OPTIONS
                        "-w;-fno-strict-aliasing;-fno-strict-overflow")
  target_include_directories(${name} PRIVATE "${s}/include/sodium")
  target_include_directories(${name} SYSTEM PUBLIC "${s}/include")
  # What configure would have found for this target: a little-endian CPU,
  # the minimal library (no deprecated or optional primitives), and weak
  # symbols and inline assembly, as GCC has on ELF. Without the last two,
  # sodium_memzero clears with a volatile byte loop, and SHA-256 clears 288
  # bytes of scratch that way after every update: 1.5 instructions per byte
  # of the device's hashing, in 1 KiB chunks. With them it is memset, kept by
  # a call to a weak function and a compiler barrier. (configure would also
  # find musl's explicit_bzero; memset keeps the device's C library calls as
  # they are.)
  target_compile_definitions(${name} PRIVATE CONFIGURED=1
                             NATIVE_LITTLE_ENDIAN=1 SODIUM_STATIC=1
                             HAVE_WEAK_SYMBOLS=1 HAVE_INLINE_ASM=1 ${ARGN})
  target_compile_definitions(${name} PUBLIC SODIUM_STATIC=1
                             SODIUM_LIBRARY_MINIMAL=1)
endfunction()

vemo_sodium_library(vemo_sodium)

# A twin with libsodium's strict Ed25519 checks compiled out
# (ED25519_COMPAT), for one test alone (SignatureCompat_test): it shows
# that the forged vectors the strict checks refuse would otherwise pass.
# Nothing else links it.
vemo_sodium_library(vemo_sodium_compat ED25519_COMPAT=1)
set_target_properties(vemo_sodium_compat PROPERTIES EXCLUDE_FROM_ALL TRUE)
