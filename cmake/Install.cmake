# What `cmake --install` puts under the prefix (DESTDIR honoured):
#   host build: bin/upgrade-tool, and under libexec/upgrade-tool the
#     simulator's programs, the host upgrader it rehearses with and the
#     emulator for ARM programs; upgrade-tool finds them relative to
#     itself, so the installed tree can be moved as a whole. Then the man
#     pages (built from doc/*.scd by scdoc), the bash completion and the
#     JSON Schemas of the tool's outputs.
#     The host build of device-state goes beside that upgrader.
#   device build: sbin/upgrader, the stripped program that ships, and its
#     MD5 printed, which is the MD5 a rehearsal with it reports; and
#     sbin/device-state beside it, stripped as well.
include(GNUInstallDirs)
set(VEMO_LIBEXEC_SUBDIR "${CMAKE_INSTALL_LIBEXECDIR}/upgrade-tool")

if(VEMO_HOST_TOOLS)
  install(TARGETS upgrade-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS sim-watchdog sim-service-manager sim-feeder upgrader
          device-state RUNTIME DESTINATION ${VEMO_LIBEXEC_SUBDIR})
  find_program(VEMO_SCDOC scdoc REQUIRED)
  # upgrade-tool(1)'s COMMANDS and OPTIONS and the bash completion are
  # printed by the built tool from its table of commands, so that neither
  # can name a command or an option the tool does not have.
  set(vemo_man_sections ${CMAKE_BINARY_DIR}/man/upgrade-tool.sections.scd)
  set(vemo_tool_page ${CMAKE_BINARY_DIR}/man/upgrade-tool.1.scd)
  add_custom_command(OUTPUT ${vemo_tool_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND $<TARGET_FILE:upgrade-tool> --describe man > ${vemo_man_sections}
    COMMAND ${CMAKE_COMMAND} -DTEMPLATE=${PROJECT_SOURCE_DIR}/doc/upgrade-tool.1.scd
            -DSECTIONS=${vemo_man_sections} -DOUTPUT=${vemo_tool_page}
            -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
    DEPENDS upgrade-tool ${PROJECT_SOURCE_DIR}/doc/upgrade-tool.1.scd
            ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
    COMMENT "Writing the commands and options of upgrade-tool(1)")
  set(vemo_completion ${CMAKE_BINARY_DIR}/upgrade-tool.bash-completion)
  add_custom_command(OUTPUT ${vemo_completion}
    COMMAND $<TARGET_FILE:upgrade-tool> --describe completion > ${vemo_completion}
    DEPENDS upgrade-tool
    COMMENT "Writing the bash completion of upgrade-tool")
  set(vemo_man_pages)
  foreach(page upgrade-tool.1 upgrader.8)
    set(out ${CMAKE_BINARY_DIR}/man/${page})
    set(source ${PROJECT_SOURCE_DIR}/doc/${page}.scd)
    if(page STREQUAL "upgrade-tool.1")
      set(source ${vemo_tool_page})
    endif()
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${VEMO_SCDOC} < ${source} > ${out}
      DEPENDS ${source}
      COMMENT "Building the man page ${page}")
    string(REGEX REPLACE ".*\\." "" section ${page})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    list(APPEND vemo_man_pages ${out})
  endforeach()
  add_custom_target(man-pages ALL DEPENDS ${vemo_man_pages} ${vemo_completion})
  install(FILES ${vemo_completion}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME upgrade-tool)
  file(GLOB vemo_schemas ${PROJECT_SOURCE_DIR}/schemas/*.schema.json)
  install(FILES ${vemo_schemas}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/upgrade-tool/schemas)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/schemas/validate
          DESTINATION ${CMAKE_INSTALL_DATADIR}/upgrade-tool/schemas)
  if(TARGET vemo_qemu)
    install(PROGRAMS "${VEMO_QEMU_PROGRAM}" DESTINATION ${VEMO_LIBEXEC_SUBDIR}
            RENAME qemu-arm)
    # Absent for Debian's qemu-arm-static, the stand-in without the
    # personality, which the simulator then treats as such.
    install(FILES "${VEMO_QEMU_PROGRAM}.build" OPTIONAL
            DESTINATION ${VEMO_LIBEXEC_SUBDIR} RENAME qemu-arm.build)
  endif()
elseif(CMAKE_CROSSCOMPILING)
  foreach(program upgrader device-state)
    install(PROGRAMS $<TARGET_FILE:${program}>
            DESTINATION ${CMAKE_INSTALL_SBINDIR})
    install(CODE "
      set(shipped \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/${program}\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-all \"\${shipped}\"
                      RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"could not strip \${shipped}\")
      endif()
      file(MD5 \"\${shipped}\" md5)
      file(SIZE \"\${shipped}\" size)
      message(STATUS \"Shipped ${program}: \${shipped}, \${size} bytes, MD5 \${md5}\")
    ")
  endforeach()
endif()
