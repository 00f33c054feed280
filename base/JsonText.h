// JSON string literals of byte strings, one mapping for the device programs
// and the host tools alike. Valid UTF-8 is written as such ("café" stays
// "café"); control characters (below 0x20, and 0x7F) are \u00HH; '"' and
// '\\' are escaped. A byte that is not part of valid UTF-8 (a stray
// continuation byte, a cut or overlong sequence, a surrogate, a code point
// above U+10FFFF) is written as the four characters \xHH, so that the
// output is always valid UTF-8. That text is not exact (a string may hold
// "\x41" itself): a writer that must be exact puts a hex form beside it.
#ifndef VEMO_BASE_JSONTEXT_H_
#define VEMO_BASE_JSONTEXT_H_

#include <cstddef>
#include <string>

namespace vemo {
namespace base {

// `bytes` as a JSON string literal, quotes included.
std::string JsonString(const std::string& bytes);

// The length of the valid UTF-8 sequence at bytes[i] (i < bytes.size()):
// 1 for an ASCII byte, 2 to 4 for a longer one, or 0 when the byte there
// does not begin one (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF, nothing cut short by the end).
std::size_t Utf8Length(const std::string& bytes, std::size_t i);

}  // namespace base
}  // namespace vemo

#endif  // VEMO_BASE_JSONTEXT_H_
