# The public keys, product and security floor a build with keys trusts.
#
# vemo_parse_public_keys(FILE KEYS ERROR): KEYS is the list of the keys of
# the public key file FILE, each as 64 lowercase hex digits, or ERROR says
# why the file is refused. A line is blank, a '#' comment, or "ed25519 ",
# 64 lowercase hex digits and optionally a space and a comment; lines end in
# LF or CRLF; every other byte is printable ASCII (a tab allowed). Anything
# else is refused with its line number and none of its text, since a wrong
# file may hold a secret. upgradeFile/SigningKeys.cpp keeps the same rule.
#
# vemo_trusted_keys(FILE PRODUCT FLOOR OUT): writes OUT, the C++ definition
# of what the runner trusts, in the section that upgrade-tool trusted-keys
# reads; stops the configuration on a refused file, a file without keys,
# two keys with one id, or a product that the trailer cannot hold.
#
# Run as a script (cmake -DVEMO_KEY_FILE=FILE -P TrustedKeys.cmake) it
# prints "keys N" or "refused: ERROR", for the tests of the rule.

# The encodings of the eight points of small order, and of the two points
# whose x is 0 with its sign bit set: a key that is one of them verifies
# no signature at all, or every signature, so a build that trusted one
# could install nothing, or anything. A y of 2^255 - 19 or more is not a
# canonical encoding either. upgradeFile/SigningKeys.cpp keeps the same
# list.
set(vemo_small_order_keys
  0000000000000000000000000000000000000000000000000000000000000000
  0000000000000000000000000000000000000000000000000000000000000080
  0100000000000000000000000000000000000000000000000000000000000000
  0100000000000000000000000000000000000000000000000000000000000080
  ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f
  ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff
  26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05
  26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85
  c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a
  c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa)

# Judges one line of vemo_parse_public_keys: `text` so far, whether every
# byte was plain (`good`) and whether a CR is pending (`cr`, an error unless
# the line ends in LF right after it: `ended`). Returns from the function
# on a refused line.
macro(vemo_key_line)
  if(cr AND NOT ended)
    set(good FALSE)
  endif()
  if(good AND text MATCHES "^ed25519-secret ")
    set(${error_var} "${name} is a secret key file; give its .pub"
        PARENT_SCOPE)
    return()
  endif()
  if(good AND NOT (text STREQUAL "" OR text MATCHES "^#"))
    if(text MATCHES "^ed25519 (${hex64})( .*)?$")
      set(key "${CMAKE_MATCH_1}")
      # Little-endian: y is 2^255 - 19 or more when its bytes 1-30 are all
      # ff, its last byte is 7f or ff and its first is ed or more. (FIND,
      # not IN_LIST, which a script run of this file does not know.)
      list(FIND vemo_small_order_keys "${key}" small)
      if(small GREATER -1 OR key MATCHES "^(e[d-f]|f[0-9a-f])(ff)+(7f|ff)$")
        set(${error_var}
            "${name}: line ${number} is a key of small order or not canonical, which verifies no signature"
            PARENT_SCOPE)
        return()
      endif()
      list(APPEND keys "${key}")
    else()
      set(good FALSE)
    endif()
  endif()
  if(NOT good)
    set(${error_var} "${name}: line ${number} is not an ed25519 key"
        PARENT_SCOPE)
    return()
  endif()
  math(EXPR number "${number} + 1")
  set(text "")
  set(cr FALSE)
endmacro()

function(vemo_parse_public_keys file keys_var error_var)
  set(${keys_var} "" PARENT_SCOPE)
  set(${error_var} "" PARENT_SCOPE)
  get_filename_component(name "${file}" NAME)
  file(READ "${file}" hex HEX)
  string(REPEAT "[0-9a-f]" 64 hex64)
  set(keys "")
  set(number 1)
  set(text "")
  set(good TRUE)
  set(cr FALSE)
  # The bytes are judged one by one before any becomes text: only printable
  # ASCII and tabs do, and a CR only right before an LF.
  string(LENGTH "${hex}" size)
  set(at 0)
  while(at LESS size)
    string(SUBSTRING "${hex}" ${at} 2 byte)
    math(EXPR at "${at} + 2")
    math(EXPR code "0x${byte}")
    if(code EQUAL 10)
      set(ended ON)
      vemo_key_line()
      set(good TRUE)
    elseif(cr)
      set(good FALSE)
    elseif(code EQUAL 13)
      set(cr TRUE)
    elseif(code EQUAL 9 OR (code GREATER_EQUAL 32 AND code LESS 127))
      string(ASCII ${code} c)
      string(APPEND text "${c}")
    else()
      set(good FALSE)
    endif()
  endwhile()
  if(NOT text STREQUAL "" OR cr OR NOT good)
    set(ended OFF)
    vemo_key_line()
  endif()
  if(NOT keys)
    set(${error_var} "${name}: no key" PARENT_SCOPE)
    return()
  endif()
  set(${keys_var} "${keys}" PARENT_SCOPE)
endfunction()

# The id of a key given as 64 hex digits: the first 8 bytes of the SHA-256
# of its 32 bytes, as 16 hex digits.
function(vemo_key_id key out)
  string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${key}")
  execute_process(COMMAND bash -c "printf \"$1\" | sha256sum" sh "${escaped}"
                  OUTPUT_VARIABLE sum RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "VEMO_TRUSTED_KEYS: could not hash a key")
  endif()
  string(SUBSTRING "${sum}" 0 16 id)
  set(${out} "${id}" PARENT_SCOPE)
endfunction()

# Big-endian bytes of a 32-bit number, as C initialisers.
function(vemo_be32_bytes value out)
  set(bytes "")
  foreach(shift 24 16 8 0)
    math(EXPR byte "(${value} >> ${shift}) & 255" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND bytes "${byte}, ")
  endforeach()
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

# vemo_check_floor(FLOOR ERROR): ERROR is empty when FLOOR is a plain
# decimal number of 0 to 4294967295, else why it is not. Nothing else is
# taken: a leading zero would be read as decimal here and as octal by the
# compiler, and a sign or hex would be read by neither as written.
function(vemo_check_floor floor out)
  set(why "")
  string(LENGTH "${floor}" size)
  if(NOT floor MATCHES "^(0|[1-9][0-9]*)$")
    set(why "'${floor}' is not a plain decimal number (digits only, no "
            "leading zero, sign or 0x)")
  elseif(size GREATER 10 OR
         (size EQUAL 10 AND floor STRGREATER "4294967295"))
    set(why "'${floor}' is above 4294967295")
  endif()
  string(CONCAT why ${why})
  set(${out} "${why}" PARENT_SCOPE)
endfunction()

function(vemo_trusted_keys file product floor out)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "VEMO_TRUSTED_KEYS: no file ${file}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  vemo_parse_public_keys("${file}" keys error)
  if(error)
    message(FATAL_ERROR "VEMO_TRUSTED_KEYS: ${error}")
  endif()
  string(LENGTH "${product}" product_size)
  if(product_size EQUAL 0 OR product_size GREATER 16 OR
     NOT product MATCHES "^[ -~]+$")
    message(FATAL_ERROR "VEMO_PRODUCT: 1 to 16 printable ASCII characters")
  endif()
  vemo_check_floor("${floor}" floor_error)
  if(floor_error)
    message(FATAL_ERROR "VEMO_MIN_SECURITY_VERSION: ${floor_error}")
  endif()
  set(ids "")
  set(initialisers "")
  foreach(key IN LISTS keys)
    vemo_key_id("${key}" id)
    if(id IN_LIST ids)
      message(FATAL_ERROR "VEMO_TRUSTED_KEYS: two keys have the id ${id}")
    endif()
    list(APPEND ids "${id}")
    message(STATUS "Trusted key ${id}")
    string(REGEX REPLACE "(..)" "0x\\1, " bytes "${key}")
    string(APPEND initialisers "     {{${bytes}}},\n")
  endforeach()
  message(STATUS "Trusted product \"${product}\", security version floor ${floor}")
  list(LENGTH keys count)
  set(product_bytes "")
  string(LENGTH "${product}" n)
  foreach(i RANGE 15)
    if(i LESS n)
      string(SUBSTRING "${product}" ${i} 1 c)
      string(HEX "${c}" c)
      string(APPEND product_bytes "0x${c}, ")
    else()
      string(APPEND product_bytes "0, ")
    endif()
  endforeach()
  vemo_be32_bytes(${floor} floor_bytes)
  vemo_be32_bytes(${count} count_bytes)
  file(CONFIGURE OUTPUT "${out}" CONTENT "// Generated from the trusted key file of the build.
#include \"upgrader/TrustedKeys.h\"

namespace vemo {
namespace upgrader {

namespace {

// The layout of TrustedKeys.h; its bytes alone, so without padding.
struct TrustedSet {
  unsigned char magic[16];
  upgradeFile::ProductId product;
  unsigned char floor[4];
  unsigned char count[4];
  upgradeFile::PublicKey keys[${count}];
};
static_assert(sizeof(TrustedSet) == 40 + 32 * ${count}, \"padded\");

__attribute__((section(\".vemo_trusted_keys\"), used))
const TrustedSet kSet = {
    {'v', 'e', 'm', 'o', ' ', 't', 'r', 'u', 's', 't', 'e', 'd', ' ', '1'},
    {{${product_bytes}}},
    {${floor_bytes}},
    {${count_bytes}},
    {
${initialisers}    }};

}  // namespace

const upgradeFile::PublicKey* const kTrustedKeys = kSet.keys;
const std::size_t kTrustedKeyCount = ${count};
const upgradeFile::ProductId& kTrustedProduct = kSet.product;
// From the bytes above, so that the floor the program enforces is the one
// `trusted-keys` reads from its section.
const std::uint32_t kMinSecurityVersion =
    (std::uint32_t{kSet.floor[0]} << 24) | (std::uint32_t{kSet.floor[1]} << 16) |
    (std::uint32_t{kSet.floor[2]} << 8) | std::uint32_t{kSet.floor[3]};

}  // namespace upgrader
}  // namespace vemo
" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED VEMO_FLOOR)
  vemo_check_floor("${VEMO_FLOOR}" error)
  if(error)
    message(NOTICE "refused: ${error}")
  else()
    message(NOTICE "floor ${VEMO_FLOOR}")
  endif()
endif()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED VEMO_KEY_FILE)
  vemo_parse_public_keys("${VEMO_KEY_FILE}" keys error)
  if(error)
    message(NOTICE "refused: ${error}")
  else()
    list(LENGTH keys count)
    message(NOTICE "keys ${count}")
  endif()
endif()
