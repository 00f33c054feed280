# Debian source packages the project builds from, pinned by what does not
# change between Debian revisions: the upstream tarball's SHA-256. Any
# revision of that upstream that the machine's own source lists serve is
# taken (a security update included); the downloads are kept in a cache of
# the machine's, so a revision that has left the archive still builds there.
#
# vemo_debian_pin(PACKAGE UPSTREAM_VAR SHA256_VAR): the pin of PACKAGE, from
# cmake/debian-sources.txt.
#
# vemo_debian_candidates(PACKAGE UPSTREAM OUT): the Debian versions of
# PACKAGE with the upstream version UPSTREAM that can be had, best first:
# what the source lists serve (newest first), then what the cache holds
# that they no longer serve. Reads local lists only: no network.
#
# vemo_debian_source(PACKAGE VERSION ORIG_SHA256 WORK OUT_TREE): the source
# of PACKAGE VERSION unpacked into WORK/src, OUT_TREE set to it. The files
# come from the cache, else apt-get source --download-only, which puts them
# into the cache. The upstream tarball must have the pinned ORIG_SHA256 and
# dpkg-source checks every file against the .dsc's strong checksums; either
# failing stops with why. OUT_TREE is empty when the files could not be had.
#
# The cache is VEMO_SOURCE_CACHE, by default VEMO_CACHE_HOME/sources, and
# that $XDG_CACHE_HOME/vemo (~/.cache/vemo): one folder a package, holding .dsc files and the
# files they list. A machine without source lists builds from a .dsc and its
# files put there by hand.
if(DEFINED vemo_debian_source_done)
  return()
endif()
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.20)
endif()
set(vemo_debian_source_done TRUE)

if(NOT VEMO_CACHE_HOME)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(VEMO_CACHE_HOME "$ENV{XDG_CACHE_HOME}/vemo")
  else()
    set(VEMO_CACHE_HOME "$ENV{HOME}/.cache/vemo")
  endif()
endif()
if(NOT CMAKE_SCRIPT_MODE_FILE)
  # Kept, so that the build steps use the cache of whoever configured, also
  # where a packaging tool gives them a HOME of their own.
  set(VEMO_CACHE_HOME "${VEMO_CACHE_HOME}" CACHE PATH
      "The machine's cache of Debian sources and the emulator's builds")
endif()
if(NOT VEMO_SOURCE_CACHE)
  set(VEMO_SOURCE_CACHE "${VEMO_CACHE_HOME}/sources")
endif()

function(vemo_debian_pin package upstream_var sha256_var)
  file(STRINGS "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian-sources.txt" lines
       REGEX "^${package} ")
  if(NOT lines MATCHES "^${package} ([^ ]+) ([0-9a-f]+)$")
    message(FATAL_ERROR "cmake/debian-sources.txt pins no ${package}")
  endif()
  set(${upstream_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  set(${sha256_var} "${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()

# "1:7.2+dfsg-7+deb12u18" -> "7.2+dfsg".
function(vemo_debian_upstream version out)
  string(REGEX REPLACE "^[0-9]+:" "" version "${version}")
  string(REGEX REPLACE "-[^-]*$" "" version "${version}")
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# The .dsc's file name of a version: the epoch is not part of it.
function(vemo_debian_dsc package version out)
  string(REGEX REPLACE "^[0-9]+:" "" version "${version}")
  set(${out} "${package}_${version}.dsc" PARENT_SCOPE)
endfunction()

# Inserts `version` into the list `var`, newest first.
function(vemo_debian_insert var version)
  set(sorted "")
  set(placed FALSE)
  foreach(other IN LISTS ${var})
    if(NOT placed)
      execute_process(COMMAND dpkg --compare-versions "${version}" gt
                              "${other}" RESULT_VARIABLE rc)
      if(rc EQUAL 0)
        list(APPEND sorted "${version}")
        set(placed TRUE)
      endif()
    endif()
    list(APPEND sorted "${other}")
  endforeach()
  if(NOT placed)
    list(APPEND sorted "${version}")
  endif()
  set(${var} "${sorted}" PARENT_SCOPE)
endfunction()

function(vemo_debian_candidates package upstream out)
  execute_process(COMMAND apt-cache showsrc "${package}"
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_QUIET)
  set(served "")
  if(rc EQUAL 0)
    string(REPLACE "\n" ";" lines "${text}")
    set(name "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^Package: (.*)$")
        set(name "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^Version: (.*)$" AND name STREQUAL package)
        set(version "${CMAKE_MATCH_1}")
        vemo_debian_upstream("${version}" up)
        if(up STREQUAL upstream AND NOT version IN_LIST served)
          vemo_debian_insert(served "${version}")
        endif()
      endif()
    endforeach()
  endif()
  set(cached "")
  file(GLOB dscs "${VEMO_SOURCE_CACHE}/${package}/${package}_*.dsc")
  foreach(dsc IN LISTS dscs)
    file(STRINGS "${dsc}" line REGEX "^Version: " LIMIT_COUNT 1)
    string(REGEX REPLACE "^Version: " "" version "${line}")
    vemo_debian_upstream("${version}" up)
    if(up STREQUAL upstream AND NOT version IN_LIST served AND
       NOT version IN_LIST cached)
      vemo_debian_insert(cached "${version}")
    endif()
  endforeach()
  set(${out} ${served} ${cached} PARENT_SCOPE)
endfunction()

# Stops unless the upstream tarball that the .dsc `dsc` names, beside it,
# has the SHA-256 `orig_sha256`.
function(vemo_debian_check_orig package version dsc orig_sha256)
  get_filename_component(where "${dsc}" DIRECTORY)
  file(STRINGS "${dsc}" lines REGEX "^ [0-9a-f]+ [0-9]+ .*\\.orig\\.tar\\.")
  set(orig "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ [0-9a-f]+ [0-9]+ (.*\\.orig\\.tar\\.[a-z0-9]+)$")
      set(orig "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT orig OR NOT EXISTS "${where}/${orig}")
    message(FATAL_ERROR "${dsc} names no upstream tarball that is there")
  endif()
  file(SHA256 "${where}/${orig}" sum)
  if(NOT sum STREQUAL orig_sha256)
    message(FATAL_ERROR "Debian's ${package} ${version} is another upstream "
            "source: its tarball ${orig} has SHA-256 ${sum}, the project is "
            "pinned to ${orig_sha256} (${where}/${orig})")
  endif()
endfunction()

function(vemo_debian_source package version orig_sha256 work out_tree)
  set(${out_tree} "" PARENT_SCOPE)
  set(cache "${VEMO_SOURCE_CACHE}/${package}")
  vemo_debian_dsc("${package}" "${version}" dsc_name)
  set(dsc "${cache}/${dsc_name}")
  file(MAKE_DIRECTORY "${cache}")
  file(LOCK "${cache}.lock" GUARD FUNCTION TIMEOUT 1800)
  if(NOT EXISTS "${dsc}")
    # Downloaded beside the cache, checked, and moved in whole: the cache
    # never holds half a package, nor a tarball other than the pinned one
    # under its name.
    set(download "${cache}.download")
    file(REMOVE_RECURSE "${download}")
    file(MAKE_DIRECTORY "${download}")
    message(STATUS "Fetching Debian's ${package} source ${version}")
    execute_process(COMMAND apt-get source --download-only
                            "${package}=${version}"
                    WORKING_DIRECTORY "${download}" RESULT_VARIABLE rc
                    OUTPUT_QUIET ERROR_VARIABLE why)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${download}/${dsc_name}")
      message(STATUS "apt-get source ${package}=${version} failed: ${why}")
      file(REMOVE_RECURSE "${download}")
      return()
    endif()
    vemo_debian_check_orig("${package}" "${version}"
                           "${download}/${dsc_name}" "${orig_sha256}")
    file(GLOB files RELATIVE "${download}" "${download}/*")
    foreach(file IN LISTS files)
      file(RENAME "${download}/${file}" "${cache}/${file}")
    endforeach()
    file(REMOVE_RECURSE "${download}")
  endif()
  vemo_debian_check_orig("${package}" "${version}" "${dsc}" "${orig_sha256}")
  file(REMOVE_RECURSE "${work}/src")
  file(MAKE_DIRECTORY "${work}")
  # dpkg-source checks every file the .dsc lists against its checksums and
  # applies Debian's own patches.
  execute_process(COMMAND dpkg-source --require-strong-checksums -x "${dsc}"
                          "${work}/src"
                  WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-source -x ${dsc} failed:\n${log}")
  endif()
  execute_process(COMMAND dpkg-parsechangelog -l "${work}/src/debian/changelog"
                          -S Version
                  OUTPUT_VARIABLE said OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT said STREQUAL version)
    message(FATAL_ERROR "${dsc} unpacks as version '${said}', not ${version}")
  endif()
  set(${out_tree} "${work}/src" PARENT_SCOPE)
endfunction()

# The best revision of PACKAGE's pinned upstream that can be had, unpacked
# into WORK/src; OUT_VERSION is empty when none can.
function(vemo_debian_best package work out_version)
  set(${out_version} "" PARENT_SCOPE)
  vemo_debian_pin("${package}" upstream sha256)
  vemo_debian_candidates("${package}" "${upstream}" versions)
  foreach(version IN LISTS versions)
    vemo_debian_source("${package}" "${version}" "${sha256}" "${work}" tree)
    if(tree)
      set(${out_version} "${version}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT PACKAGE OR NOT WORK)
    message(FATAL_ERROR "usage: cmake -DPACKAGE=NAME -DWORK=DIR -P "
            "${CMAKE_CURRENT_LIST_FILE}")
  endif()
  vemo_debian_best("${PACKAGE}" "${WORK}" version)
  if(NOT version)
    vemo_debian_pin("${PACKAGE}" upstream sha256)
    message(FATAL_ERROR "No Debian source of ${PACKAGE} ${upstream} can be "
            "had: the machine's source lists serve none (./dev enables "
            "Debian's) and ${VEMO_SOURCE_CACHE}/${PACKAGE} holds none")
  endif()
  file(WRITE "${WORK}/version" "${version}\n")
  message(STATUS "Debian's ${PACKAGE} ${version} in ${WORK}/src")
endif()
