/*
 * Turns bytes into hexadecimal text; Hex sizes the string and WriteHex fills it.
 */
#include "upgradeFile/Hex.h"

namespace vemo {
namespace upgradeFile {

void WriteHex(const unsigned char* data, std::size_t size, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < size; ++i) {
    // For 0x5c, the shift gives 5 and the mask gives 12, hence "5c".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
}

std::string Hex(const unsigned char* data, std::size_t size) {
  std::string text(2 * size, '\0');
  if (size > 0) WriteHex(data, size, &text[0]);
  return text;
}

}  // namespace upgradeFile
}  // namespace vemo
