# What `cmake --install` puts under the prefix (DESTDIR honoured):
#   host build: bin/upgrade-tool, and under libexec/upgrade-tool the
#     simulator's programs, the host upgrader it rehearses with and the
#     emulator for ARM programs; upgrade-tool finds them relative to
#     itself, so the installed tree can be moved as a whole.
#   device build: sbin/upgrader, the stripped program that ships, and its
#     MD5 printed, which is the MD5 a rehearsal with it reports.
include(GNUInstallDirs)
set(VEMO_LIBEXEC_SUBDIR "${CMAKE_INSTALL_LIBEXECDIR}/upgrade-tool")

if(VEMO_HOST_TOOLS)
  install(TARGETS upgrade-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS sim-watchdog sim-service-manager sim-feeder upgrader
          RUNTIME DESTINATION ${VEMO_LIBEXEC_SUBDIR})
  if(NOT VEMO_QEMU AND EXISTS "${VEMO_QEMU_PROGRAM}")
    install(PROGRAMS "${VEMO_QEMU_PROGRAM}" DESTINATION ${VEMO_LIBEXEC_SUBDIR}
            RENAME qemu-arm)
  endif()
elseif(CMAKE_CROSSCOMPILING)
  install(PROGRAMS $<TARGET_FILE:upgrader>
          DESTINATION ${CMAKE_INSTALL_SBINDIR})
  install(CODE "
    set(shipped \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/upgrader\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-all \"\${shipped}\"
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"could not strip \${shipped}\")
    endif()
    file(MD5 \"\${shipped}\" md5)
    file(SIZE \"\${shipped}\" size)
    message(STATUS \"Shipped upgrader: \${shipped}, \${size} bytes, MD5 \${md5}\")
  ")
endif()
