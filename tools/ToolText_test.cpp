#include "tools/ToolText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vemo {
namespace tools {
namespace {

struct NumberCase {
  std::string text;
  std::uint64_t max;
  bool ok;
  std::uint64_t value;  // when ok
};

TEST(ParseNumberTest, Table) {
  // Both wrap rows are 2^64 + 1: an unchecked 64-bit accumulator would end at 1, which is below
  // the row's max and would pass.
  const NumberCase cases[] = {
      {"0", 65535, true, 0},
      {"65535", 65535, true, 65535},
      {"65536", 65535, false, 0},
      {"0xffff", 65535, true, 65535},
      {"0XFFFF", 65535, true, 65535},
      {"0x10000", 65535, false, 0},
      {"007", 65535, true, 7},  // leading zeros are still decimal
      {"4294967295", 0xFFFFFFFFu, true, 4294967295u},
      {"4294967296", 0xFFFFFFFFu, false, 0},
      {"0x00000000ffffffff", 0xFFFFFFFFu, true, 0xFFFFFFFFu},
      // Would wrap a 64-bit accumulator back into range without the check.
      {"18446744073709551617", 0xFFFFFFFFu, false, 0},
      {"0x10000000000000001", 0xFFFFFFFFu, false, 0},
      {"", 65535, false, 0},
      {"0x", 65535, false, 0},
      {"-1", 65535, false, 0},
      {"+1", 65535, false, 0},
      {" 1", 65535, false, 0},
      {"1 ", 65535, false, 0},
      {"12a", 65535, false, 0},
      {"0xg", 65535, false, 0},
      {"1e3", 65535, false, 0},
      {"5", 4, false, 0},
  };
  for (const NumberCase& c : cases) {
    // No row expects 12345, so a parser that stores a partial result before failing, such as 12
    // for "12a", is caught.
    std::uint64_t value = 12345;
    std::string error;
    EXPECT_EQ(ParseNumber(c.text, c.max, &value, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    } else {
      EXPECT_EQ(value, 12345u) << c.text << ": value must stay untouched";
      EXPECT_NE(error.find("'" + c.text + "'"), std::string::npos) << error;
    }
  }
}

TEST(QuoteBytesTest, EveryByteStaysVisible) {
  const struct {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"", "\"\""},
      {std::string("ab\0\0", 4), "\"ab\\0\\0\""},
      {std::string("\0"
                   "1",
                   2),
       "\"\\01\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"\n\x7f\x80\xff", "\"\\x0a\\x7f\\x80\\xff\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\x1b[2J\xc2\x9b", "\"\\x1b[2J\\xc2\\x9b\""},  // ESC, and CSI (C1)
      {"\xc2\xa0", "\"\xc2\xa0\""},             // the first code point after C1
      {"\xc3\xa9\xc3", "\"\xc3\xa9\\xc3\""},    // cut short at the end
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteBytes(c.bytes), c.shown);
    // Unquoted, only the quotes differ.
    std::string quoted = c.shown.substr(1, c.shown.size() - 2);
    std::string::size_type at = 0;
    while ((at = quoted.find("\\\"", at)) != std::string::npos) {
      quoted.erase(at, 1);
      ++at;
    }
    EXPECT_EQ(ShowBytes(c.bytes), quoted) << c.shown;
  }
}

// The second byte's range depends on the first: ED 9F BF is U+D7FF and counts 3, while ED A0 80
// would be U+D800 and counts 0.
TEST(Utf8LengthTest, TakesOnlyValidSequences) {
  const struct {
    std::string bytes;
    std::size_t at;
    std::size_t length;
  } cases[] = {
      {"a", 0, 1},
      {std::string("\0", 1), 0, 1},
      {"\xc3\xa9", 0, 2},
      {"\xe2\x82\xac", 0, 3},
      {"\xf0\x9f\x98\x80", 0, 4},
      {"\xf4\x8f\xbf\xbf", 0, 4},  // U+10FFFF
      {"\xf4\x90\x80\x80", 0, 0},  // above it
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong, 3 bytes
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong, 4 bytes
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xed\x9f\xbf", 0, 3},      // the last code point below them
      {"\xc3\xa9", 1, 0},          // a continuation byte
      {"a\xe2\x82", 1, 0},         // cut by the end
      {"\xe2\x82z", 0, 0},         // cut by ASCII
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8Length(c.bytes, c.at), c.length)
        << QuoteBytes(c.bytes) << " at " << c.at;
  }
}

TEST(DisplayWidthTest, CountsColumnsNotBytes) {
  const struct {
    std::string text;
    std::size_t width;
  } cases[] = {
      {"", 0},
      {"shelf-3", 7},
      {"caf\xc3\xa9", 4},               // é, precomposed
      {"cafe\xcc\x81", 4},              // e and a combining acute
      {"\xe6\xa3\x9a", 2},              // 棚, a wide ideograph
      {"\xed\x95\x9c\xea\xb8\x80", 4},  // two Hangul syllables
      {"\xef\xbc\xa1", 2},              // a fullwidth A
      {"\xf0\x9f\x98\x80", 2},          // an emoji, four bytes
      {"a\xe2\x80\x8b" "b", 2},            // a zero-width space between
      {"\xe2\x82\xac", 1},              // the euro sign, narrow
      {"\xff\xfe", 2},                  // not UTF-8: a column a byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayWidth(c.text), c.width) << QuoteBytes(c.text);
  }
}

}  // namespace
}  // namespace tools
}  // namespace vemo
