# vemo_sodium: the Ed25519 and SHA-2 code of libsodium.
#
# The host links Debian's libsodium-dev. A device build compiles the few
# source files that verification needs from Debian's source package, built
# against the device's own C library headers: Debian's prebuilt libsodium.a
# is built against glibc, whose structures differ from musl's. The source is
# unpacked once per build directory and Debian revision, with Debian's
# patches applied by dpkg-source -x (cmake/DebianSource.cmake). Only these files are compiled,
# so nothing of libsodium's random-bytes code or its run-time CPU dispatch
# is there to link: sodium_init() is never called, and the references that
# remain to randombytes_buf and sodium_misuse sit in functions the program
# never reaches, which --gc-sections discards before they are resolved.
if(TARGET vemo_sodium)
  return()
endif()

# The one libsodium the project is built and tested with: Debian's source
# of this upstream version on the device, in whatever Debian revision the
# machine has (cmake/DebianSource.cmake), and the same upstream version on
# the host.
set(vemo_sodium_upstream_version "1.0.18")
# SHA-256 of libsodium_1.0.18.orig.tar.gz.
set(vemo_sodium_orig_sha256
    "d59323c6b712a1519a5daf710b68f5e7fde57040845ffec53850911f10a5d4f4")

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

set(VEMO_SODIUM_LOCK "" CACHE FILEPATH
    "For a reproducible release: SHA-256 list every libsodium file the \
compiler reads must match, or the build stops; empty to warn against the \
project's own list")

include("${CMAKE_SOURCE_DIR}/cmake/DebianSource.cmake")
set(vemo_fetch "${CMAKE_BINARY_DIR}/libsodium")
# Unpacked once per build directory and revision: a new revision on the
# machine's lists is taken at the next configure.
vemo_debian_candidates(libsodium "${vemo_sodium_upstream_version}"
                       vemo_versions)
set(vemo_sodium_version "")
if(vemo_versions)
  list(GET vemo_versions 0 vemo_sodium_version)
endif()
set(vemo_unpacked "")
if(EXISTS "${vemo_fetch}/version")
  file(STRINGS "${vemo_fetch}/version" vemo_unpacked LIMIT_COUNT 1)
endif()
if(NOT vemo_versions OR NOT vemo_unpacked STREQUAL vemo_sodium_version OR
   NOT EXISTS "${vemo_fetch}/src/src/libsodium")
  file(REMOVE "${vemo_fetch}/version")
  set(vemo_sodium_dir "")
  foreach(vemo_sodium_version IN LISTS vemo_versions)
    vemo_debian_source(libsodium "${vemo_sodium_version}"
                       "${vemo_sodium_orig_sha256}" "${vemo_fetch}"
                       vemo_sodium_dir)
    if(vemo_sodium_dir)
      break()
    endif()
  endforeach()
  if(NOT vemo_sodium_dir)
    message(FATAL_ERROR "No Debian source of libsodium "
            "${vemo_sodium_upstream_version} can be had for the device build "
            "with keys: the machine's source lists serve none (./dev enables "
            "Debian's) and ${VEMO_SOURCE_CACHE}/libsodium holds none")
  endif()
  file(WRITE "${vemo_fetch}/version" "${vemo_sodium_version}\n")
endif()
set(vemo_sodium_dir "${vemo_fetch}/src")
message(STATUS "libsodium: Debian's ${vemo_sodium_version}")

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
# library (target vemo_sodium_pin). Another Debian revision may well change
# one (a security fix): that is a warning naming the revision and the
# files, so that the build is reviewed; with -DVEMO_SODIUM_LOCK=FILE, a
# release's own list, a difference stops the build.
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
set(LOCK "${VEMO_SODIUM_LOCK}")
set(REVISION "${vemo_sodium_version}")
set(READ "${vemo_sodium_read}")
include("${CMAKE_SOURCE_DIR}/cmake/CheckSodiumPin.cmake")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PIN}")
if(LOCK)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${LOCK}")
endif()
string(REPLACE ";" "\n" vemo_read_lines "${vemo_sodium_read}")
file(WRITE "${CMAKE_BINARY_DIR}/libsodium/read-by-the-compiler.txt"
     "${vemo_read_lines}\n")
add_custom_target(vemo_sodium_pin
  COMMAND "${CMAKE_COMMAND}" "-DROOT=${s}" "-DPIN=${PIN}" "-DLOCK=${LOCK}"
          "-DREVISION=${vemo_sodium_version}"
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
