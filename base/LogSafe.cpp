#include "base/LogSafe.h"

#include <cstdio>

namespace vemo {
namespace base {

// No text can then make one line read as two, or move a terminal's cursor.
std::string LogSafe(const std::string& text) {
  std::string safe;
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\%03o", byte);
      safe += escape;
    } else {
      safe += c;
    }
  }
  return safe;
}

}  // namespace base
}  // namespace vemo
