# cmake -DROOT=DIR -DPIN=FILE [-DLOCK=FILE] [-DREVISION=TEXT]
#       [-DREAD_FILE=FILE] -P cmake/CheckSodiumPin.cmake
#
# Every libsodium file the device build reads (ROOT is the tree's
# src/libsodium) is the one the project reviewed: its SHA-256 is on the
# list PIN ("SHA256  path" lines, paths under ROOT). Each listed file is
# hashed again, and each file of READ (a list, or READ_FILE, one path a
# line: paths under ROOT that the compiler reported reading) must be on the
# list. A difference is a warning that names REVISION, Debian's version of
# the tree, and the files; with LOCK, a release's own list in PIN's form
# that replaces PIN, it stops. Run at configure time and again before every
# build of the library, so a file changed after configure is caught too.
# Included by cmake/Sodium.cmake with the same variables.
cmake_minimum_required(VERSION 3.20)
if(NOT ROOT OR NOT PIN)
  message(FATAL_ERROR "CheckSodiumPin: ROOT and PIN are needed")
endif()
if(READ_FILE)
  file(STRINGS "${READ_FILE}" READ)
endif()
if(LOCK)
  set(PIN "${LOCK}")
endif()
file(STRINGS "${PIN}" vemo_pin_lines REGEX "^[0-9a-f]+  ")
set(vemo_pin_paths "")
set(vemo_pin_wrong "")
foreach(vemo_pin_line IN LISTS vemo_pin_lines)
  string(REGEX MATCH "^([0-9a-f]+)  (.*)$" vemo_pin_match "${vemo_pin_line}")
  set(vemo_pin_want "${CMAKE_MATCH_1}")
  set(vemo_pin_path "${CMAKE_MATCH_2}")
  list(APPEND vemo_pin_paths "${vemo_pin_path}")
  if(NOT EXISTS "${ROOT}/${vemo_pin_path}")
    list(APPEND vemo_pin_wrong "${vemo_pin_path} is missing")
    continue()
  endif()
  file(SHA256 "${ROOT}/${vemo_pin_path}" vemo_pin_got)
  if(NOT vemo_pin_got STREQUAL vemo_pin_want)
    list(APPEND vemo_pin_wrong
         "${vemo_pin_path} has SHA-256 ${vemo_pin_got}, the list ${vemo_pin_want}")
  endif()
endforeach()
foreach(vemo_pin_read IN LISTS READ)
  if(NOT vemo_pin_read IN_LIST vemo_pin_paths)
    list(APPEND vemo_pin_wrong
         "${vemo_pin_read} is read by the compiler and not on the list")
  endif()
endforeach()
if(vemo_pin_wrong)
  string(REPLACE ";" "\n  " vemo_pin_text "${vemo_pin_wrong}")
  if(LOCK)
    message(FATAL_ERROR "libsodium in ${ROOT} (Debian's ${REVISION}) is not "
            "the source the release locked (${LOCK}):\n  ${vemo_pin_text}")
  endif()
  message(WARNING "libsodium in ${ROOT} (Debian's ${REVISION}) differs from "
          "the reviewed source (${PIN}); review these files before you ship "
          "this build, or lock a release to its list with "
          "-DVEMO_SODIUM_LOCK=FILE:\n  ${vemo_pin_text}")
endif()
