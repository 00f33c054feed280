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

if(NOT CMAKE_CROSSCOMPILING)
  find_path(VEMO_SODIUM_INCLUDE sodium.h REQUIRED)
  find_library(VEMO_SODIUM_LIBRARY sodium REQUIRED)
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
    message(STATUS "Fetching Debian's libsodium source into ${vemo_fetch}")
    execute_process(COMMAND apt-get source --download-only libsodium
                    WORKING_DIRECTORY "${vemo_fetch}"
                    RESULT_VARIABLE vemo_rc OUTPUT_QUIET)
    file(GLOB vemo_dsc "${vemo_fetch}/libsodium_*.dsc")
    if(NOT vemo_rc EQUAL 0 OR NOT vemo_dsc)
      message(FATAL_ERROR "apt-get source libsodium failed: the device "
              "build with keys needs Debian's source lists (./dev enables "
              "them) or -DVEMO_SODIUM_SOURCE=DIR")
    endif()
    execute_process(COMMAND dpkg-source -x ${vemo_dsc} "${vemo_sodium_dir}"
                    WORKING_DIRECTORY "${vemo_fetch}"
                    RESULT_VARIABLE vemo_rc OUTPUT_QUIET)
    if(NOT vemo_rc EQUAL 0)
      message(FATAL_ERROR "dpkg-source -x ${vemo_dsc} failed")
    endif()
  endif()
endif()

set(s "${vemo_sodium_dir}/src/libsodium")
add_library(vemo_sodium STATIC
  "${s}/crypto_sign/ed25519/ref10/open.c"
  "${s}/crypto_sign/ed25519/ref10/sign.c"
  "${s}/crypto_sign/ed25519/ref10/keypair.c"
  "${s}/crypto_core/ed25519/ref10/ed25519_ref10.c"
  "${s}/crypto_hash/sha256/cp/hash_sha256_cp.c"
  "${s}/crypto_hash/sha512/cp/hash_sha512_cp.c"
  "${s}/crypto_verify/sodium/verify.c"
  "${s}/sodium/utils.c"
)
# Third-party code: compiled with its own defaults, not this project's
# warnings-as-errors.
set_target_properties(vemo_sodium PROPERTIES COMPILE_OPTIONS "-w")
target_include_directories(vemo_sodium PRIVATE "${s}/include/sodium")
target_include_directories(vemo_sodium SYSTEM PUBLIC "${s}/include")
# What configure would have found for this target: a little-endian CPU, and
# the minimal library (no deprecated or optional primitives).
target_compile_definitions(vemo_sodium PRIVATE CONFIGURED=1
                           NATIVE_LITTLE_ENDIAN=1 SODIUM_STATIC=1)
target_compile_definitions(vemo_sodium PUBLIC SODIUM_STATIC=1
                           SODIUM_LIBRARY_MINIMAL=1)
