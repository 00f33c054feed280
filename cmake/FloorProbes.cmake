# Shows that the floors hold: each probe is one file that stands on the floor
# of a library (it links that library and nothing else) and includes one
# header. A header of a floor above, of one the library does not link, or of
# the test support (which no library of the programs links) must be refused
# by the compiler; a header of a floor below must be found, so that a probe
# cannot pass merely because probes never build.
# The probes are built only by the test FloorsRefuseUpwardIncludes.

set(vemo_probe_dir "${CMAKE_BINARY_DIR}/floor-probes")
set(vemo_probes "")

# vemo_floor_probe(LIBRARY HEADER refused|found)
function(vemo_floor_probe lib header expect)
  if(NOT TARGET ${lib})
    return()
  endif()
  string(MAKE_C_IDENTIFIER "probe_${lib}_${header}" name)
  file(CONFIGURE OUTPUT "${vemo_probe_dir}/${name}.cpp"
       CONTENT "#include \"${header}\"\n")
  add_library(${name} OBJECT EXCLUDE_FROM_ALL "${vemo_probe_dir}/${name}.cpp")
  target_link_libraries(${name} PRIVATE ${lib})
  set(vemo_probes "${vemo_probes};${name}:${expect}:${header}" PARENT_SCOPE)
endfunction()

vemo_floor_probe(vemo_base upgradeFile/Md5.h refused)
vemo_floor_probe(vemo_upgradefile upgrader/utils/FileUtils.h refused)
vemo_floor_probe(vemo_upgradefile sim/Scenario.h refused)
vemo_floor_probe(vemo_fsutils upgrader/cleanup/CleanupBase.h refused)
vemo_floor_probe(vemo_cleanup upgrader/RunnerTexts.h refused)
vemo_floor_probe(vemo_cleanup sim/Scenario.h refused)
vemo_floor_probe(vemo_sim tools/ToolText.h refused)
vemo_floor_probe(vemo_rehearse testing/ScratchDir.h refused)
vemo_floor_probe(vemo_upgradefile testing/ContainerBuilder.h refused)
vemo_floor_probe(vemo_testing sim/Scenario.h refused)
vemo_floor_probe(vemo_upgradefile base/ScopedFd.h found)
vemo_floor_probe(vemo_cleanup upgrader/utils/FileUtils.h found)
vemo_floor_probe(vemo_rehearse sim/Scenario.h found)
vemo_floor_probe(vemo_run_testing testing/DeviceTesting.h found)

add_test(NAME FloorsRefuseUpwardIncludes
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                 "-DPROBES=${vemo_probes}"
                 -P ${CMAKE_SOURCE_DIR}/cmake/CheckFloorProbes.cmake)
set_tests_properties(FloorsRefuseUpwardIncludes PROPERTIES LABELS host)
