# vemo_trusted_keys(FILE OUT): writes OUT, the C++ definition of the keys of
# the public key file FILE (the form upgrade-tool keygen writes). A line that
# is not a key, a comment or blank, or a file without keys, stops the
# configuration: a build must not end up trusting fewer keys than meant.
function(vemo_trusted_keys file out)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "VEMO_TRUSTED_KEYS: no file ${file}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(STRINGS "${file}" lines)
  set(keys "")
  set(count 0)
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(NOT line MATCHES "^ed25519 ([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])( .*)?$")
      message(FATAL_ERROR "VEMO_TRUSTED_KEYS: not a key line in ${file}: ${line}")
    endif()
    string(REGEX REPLACE "(..)" "0x\\1, " bytes "${CMAKE_MATCH_1}")
    string(APPEND keys "    {{${bytes}}},\n")
    math(EXPR count "${count} + 1")
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "VEMO_TRUSTED_KEYS: no key in ${file}")
  endif()
  file(CONFIGURE OUTPUT "${out}" CONTENT "// Generated from ${file}.
#include \"upgrader/TrustedKeys.h\"

namespace vemo {
namespace upgrader {

const upgradeFile::PublicKey kTrustedKeys[] = {
${keys}};
const std::size_t kTrustedKeyCount = ${count};

}  // namespace upgrader
}  // namespace vemo
" @ONLY)
endfunction()
