// Text conversions shared by the upgrade-tool commands: reading numbers from
// the command line and showing the container's byte strings.
#ifndef VEMO_TOOLS_TOOLTEXT_H_
#define VEMO_TOOLS_TOOLTEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/JsonText.h"
#include "upgradeFile/Hex.h"

namespace vemo {
namespace tools {

// Reads `text` as a decimal number or, with a 0x/0X prefix, a hexadecimal
// one: digits only, no sign, no blanks. Returns false and leaves *value
// untouched on bad syntax or a value above `max`; *error then says which.
bool ParseNumber(const std::string& text, std::uint64_t max,
                 std::uint64_t* value, std::string* error);

// `bytes` as a double-quoted literal in which every byte stays visible and
// nothing is trimmed: valid UTF-8 is itself, NUL is \0 (always exactly one
// byte, so "\01" is NUL then '1'), other control bytes, the C1 controls and
// bytes outside valid UTF-8 are \xHH with two digits, quote and backslash
// are escaped.
std::string QuoteBytes(const std::string& bytes);

// The same without the quotes (a quote stays itself), for a text shown
// as part of a line: a path from the command line, say, which must not
// reach the terminal with an ESC in it.
std::string ShowBytes(const std::string& bytes);

// The length of the valid UTF-8 sequence at bytes[i], or 0 when none
// begins there (base/JsonText.h).
using base::Utf8Length;

// The columns a terminal gives `text` when shown: a character of a wide
// script (CJK, Hangul, fullwidth forms, emoji) takes two, a combining mark
// or a zero-width character none, any other character one. A byte outside
// valid UTF-8 counts one, as it would be shown escaped elsewhere.
std::size_t DisplayWidth(const std::string& text);

// Lower-case hexadecimal of `size` bytes at `data`, as everywhere else.
using upgradeFile::Hex;

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_TOOLTEXT_H_
