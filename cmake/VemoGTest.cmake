# Provides GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main.
#
# Native builds use the installed GoogleTest. Debian installs it for the build
# machine only, so cross builds compile it from Debian's source tree
# (package googletest) with the target compiler instead.

set(VEMO_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest sources, compiled for the target in cross builds")

if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
  return()
endif()

if(NOT EXISTS "${VEMO_GTEST_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "Cross build needs the GoogleTest sources in "
                      "${VEMO_GTEST_SOURCE_DIR} (Debian package googletest)")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)

# GoogleTest is third-party code: keep our warnings-as-errors set off it (a
# subdirectory inherits the directory's options when it is added), and make
# its headers system headers so our tests are not failed by its warnings.
get_directory_property(vemo_saved_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory("${VEMO_GTEST_SOURCE_DIR}"
                 "${CMAKE_BINARY_DIR}/third_party/googletest"
                 EXCLUDE_FROM_ALL SYSTEM)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${vemo_saved_options}")

# Recent GoogleTest releases define these aliases themselves.
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
