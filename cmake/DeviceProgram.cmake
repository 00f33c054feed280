# vemo_shipped_device_program(TARGET RUNTIME_TEST NAME LIBC_TEST NAME): TARGET
# is a program that ships to the device, checked as the runner is. A device
# build compiles it as device code with the device's own small C++ runtime,
# writes its link map, and fails when the linked program is not one the
# device runs (cmake/CheckDeviceProgram.cmake). Its audit tests, named
# RUNTIME_TEST and LIBC_TEST, fail on a member of the C++ runtime libraries
# in the link map and on a C library call of a glibc-built member that is
# not on the reviewed list (cmake/device/libc-calls.txt).
function(vemo_shipped_device_program target)
  cmake_parse_arguments(P "" "RUNTIME_TEST;LIBC_TEST" "" ${ARGN})
  vemo_device_code(${target})
  if(NOT CMAKE_CROSSCOMPILING)
    return()
  endif()
  target_link_libraries(${target} PRIVATE
                        "$<LINK_LIBRARY:WHOLE_ARCHIVE,vemo_cxx_runtime>")
  target_link_options(${target} PRIVATE
                      "LINKER:-Map=$<TARGET_FILE:${target}>.map")
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}>
                             -P ${CMAKE_SOURCE_DIR}/cmake/CheckDeviceProgram.cmake
                     VERBATIM)
  if(NOT VEMO_TESTS)
    return()
  endif()
  add_test(NAME ${P_RUNTIME_TEST}
           COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/device/check-runtime-members
                   $<TARGET_FILE:${target}>.map)
  set_tests_properties(${P_RUNTIME_TEST} PROPERTIES LABELS audit)
  if(VEMO_LIBC_COMPAT)
    add_test(NAME ${P_LIBC_TEST}
             COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/device/check-libc-calls
                     ${CMAKE_NM} $<TARGET_FILE:${target}>.map
                     ${VEMO_MUSL_LIB}/libc.a
                     ${CMAKE_SOURCE_DIR}/cmake/device/libc-calls.txt)
    set_tests_properties(${P_LIBC_TEST} PROPERTIES LABELS audit)
  endif()
endfunction()
