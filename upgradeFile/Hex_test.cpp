/*
 * Checks digit order, letter case and empty input, and that WriteHex stays inside its output.
 */
#include "upgradeFile/Hex.h"

#include <gtest/gtest.h>

#include <string>

namespace vemo {
namespace upgradeFile {
namespace {

TEST(HexTest, LowerCaseTwoDigitsPerByteHighDigitFirst) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(Hex(bytes, sizeof bytes), "000fa0ff5c");
  EXPECT_EQ(Hex(bytes, 0), "");
}

TEST(HexTest, WriteHexFillsExactlyTwoCharactersPerByte) {
  const unsigned char bytes[] = {0x12, 0xab};
  std::string buffer = "......";
  // Starts at index 1, so the outer dots reveal a write beyond the four digits.
  WriteHex(bytes, sizeof bytes, &buffer[1]);
  EXPECT_EQ(buffer, ".12ab.");
}

}  // namespace
}  // namespace upgradeFile
}  // namespace vemo
