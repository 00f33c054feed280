/*
 * Scans the string once, left to right; at each non-ASCII byte Utf8Length decides whether a whole
 * sequence is copied or that one byte is escaped.
 */
#include "base/JsonText.h"

namespace vemo {
namespace base {

std::string JsonString(const std::string& bytes) {
  static const char kHexDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    // Where char is signed, 0xC3 would be negative and pass for a control character.
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\u00";
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0xF]);
      ++i;
    } else if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (const std::size_t length = Utf8Length(bytes, i)) {
      out.append(bytes, i, length);
      i += length;
    } else {
      // Two backslashes, which a JSON parser reads as one. Only this byte is consumed, so a quote
      // after a stray 0xC3 is still escaped.
      out += "\\\\x";
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0xF]);
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

std::size_t Utf8Length(const std::string& bytes, std::size_t i) {
  const unsigned char b = static_cast<unsigned char>(bytes[i]);
  if (b < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    // E0 A0 80 is U+0800; a smaller second byte would be overlong.
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point.
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Keeps bytes[i + k] below in range.
  if (i + length > bytes.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char c = static_cast<unsigned char>(bytes[i + k]);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

}  // namespace base
}  // namespace vemo
