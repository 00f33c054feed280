# Instruments the whole build for libFuzzer: every library the fuzz targets
# link must carry coverage counters, or the fuzzer runs blind inside them.
# Sanitizers abort on the first report, so any finding fails the run.
# The fuzz targets add -fsanitize=fuzzer (libFuzzer's main) themselves.

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VEMO_FUZZ needs clang for libFuzzer "
                      "(configure with the fuzz preset)")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                    -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
