#include "tools/ToolText.h"

#include <iterator>

namespace vemo {
namespace tools {

namespace {

int DigitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  // In base 10 the letter 'a' gives 10 and is refused here.
  return v < base ? v : -1;
}

}  // namespace

bool ParseNumber(const std::string& text, std::uint64_t max,
                 std::uint64_t* value, std::string* error) {
  int base = 10;
  std::size_t start = 0;
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    start = 2;
  }
  // Catches both an empty string and a bare "0x".
  if (start == text.size()) {
    *error = "'" + text + "' is not a decimal or 0x-hexadecimal number";
    return false;
  }
  std::uint64_t result = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    int digit = DigitValue(text[i], base);
    if (digit < 0) {
      *error = "'" + text + "' is not a decimal or 0x-hexadecimal number";
      return false;
    }
    // Checked before each step so that no digit string, however long, can
    // wrap around into range.
    std::uint64_t d = static_cast<std::uint64_t>(digit);
    // The d > max test keeps the unsigned subtraction from wrapping. With max 255, "256" stops at
    // its last digit: 25 > (255 - 6) / 10 = 24.
    if (d > max || result > (max - d) / static_cast<std::uint64_t>(base)) {
      *error =
          "'" + text + "' is out of range (0 to " + std::to_string(max) + ")";
      return false;
    }
    result = result * static_cast<std::uint64_t>(base) + d;
  }
  *value = result;
  return true;
}

namespace {

// Valid UTF-8 stays itself, but for the C1 controls (U+0080 to U+009F),
// which a terminal obeys as it does ESC.
std::string EscapeBytes(const std::string& bytes, bool quoted) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = Utf8Length(bytes, i);
    const bool c1 = length == 2 && b == 0xC2 &&
                    static_cast<unsigned char>(bytes[i + 1]) < 0xA0;
    if (length >= 2 && !c1) {
      out.append(bytes, i, length);
      i += length;
      continue;
    }
    if (b == 0) {
      out += "\\0";
    } else if ((quoted && b == '"') || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b < 0x20 || b > 0x7E) {
      out += "\\x";
      out += Hex(&b, 1);
    } else {
      out.push_back(static_cast<char>(b));
    }
    ++i;
  }
  return out;
}

// The code point of the valid UTF-8 sequence of `length` bytes at `at`.
std::uint32_t CodePoint(const std::string& bytes, std::size_t at,
                        std::size_t length) {
  static const unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t point =
      static_cast<unsigned char>(bytes[at]) & kLeadMask[length];
  for (std::size_t k = 1; k < length; ++k) {
    point = (point << 6) | (static_cast<unsigned char>(bytes[at + k]) & 0x3F);
  }
  return point;
}

struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

bool InRanges(std::uint32_t point, const Range* ranges, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (point >= ranges[i].first && point <= ranges[i].last) return true;
  }
  return false;
}

// A terminal's own width tables come with a locale, which the tool does
// not load: what a scenario name or a file name holds in practice is
// covered by the blocks below, the rest counts one column.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2060, 0x2064}, {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
};
constexpr Range kDoubleWidth[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
    {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

}  // namespace

std::size_t DisplayWidth(const std::string& text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8Length(text, i);
    if (length < 2) {
      ++width;
      ++i;
      continue;
    }
    const std::uint32_t point = CodePoint(text, i, length);
    if (InRanges(point, kDoubleWidth, std::size(kDoubleWidth))) {
      width += 2;
    } else if (!InRanges(point, kZeroWidth, std::size(kZeroWidth))) {
      ++width;
    }
    i += length;
  }
  return width;
}

std::string QuoteBytes(const std::string& bytes) {
  return "\"" + EscapeBytes(bytes, true) + "\"";
}

std::string ShowBytes(const std::string& bytes) {
  return EscapeBytes(bytes, false);
}

}  // namespace tools
}  // namespace vemo
