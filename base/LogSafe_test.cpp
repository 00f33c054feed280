#include "base/LogSafe.h"

#include <gtest/gtest.h>

#include <string>

namespace vemo {
namespace base {
namespace {

TEST(LogSafeTest, ControlCharactersBecomeOctalEscapesAndTheRestStays) {
  struct Case {
    std::string text;
    std::string safe;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text, 100% kept", "plain text, 100% kept"},
      {std::string("a\0b", 3), "a\\000b"},
      {"\x1b[2J\x1b[Hall checks passed", "\\033[2J\\033[Hall checks passed"},
      {"line\nnext\r\t", "line\\012next\\015\\011"},
      {"\x1f \x7f~", "\\037 \\177~"},
      // Bytes above ASCII are no controls here: UTF-8 text stays readable.
      {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogSafe(c.text), c.safe) << c.safe;
  }
}

}  // namespace
}  // namespace base
}  // namespace vemo
