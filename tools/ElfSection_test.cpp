#include "tools/ElfSection.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/ScratchDir.h"
#include "testing/TestFiles.h"

namespace vemo {
namespace tools {
namespace {

// A section of this very program, found as a release engineer finds the
// trusted keys of an upgrader.
__attribute__((section(".vemo_test_marked"), used)) const char kMarked[] =
    "marked\0bytes";

TEST(ElfSectionTest, FindsANamedSectionOnly) {
  std::string bytes;
  bool found = false;
  std::string error;
  ASSERT_TRUE(ReadElfSection("/proc/self/exe", ".vemo_test_marked", &bytes,
                             &found, &error))
      << error;
  EXPECT_TRUE(found);
  EXPECT_EQ(bytes, std::string(kMarked, sizeof kMarked));

  // A name that is only the start of a section's name is another section.
  ASSERT_TRUE(
      ReadElfSection("/proc/self/exe", ".vemo_test", &bytes, &found, &error));
  EXPECT_FALSE(found);

  test::ScratchDir scratch;
  const std::string text = scratch.File("text");
  test::WriteFile(text, std::string(100, 'x'));
  bytes = "kept";
  EXPECT_FALSE(ReadElfSection(text, ".text", &bytes, &found, &error));
  EXPECT_EQ(error, text + " is not an ELF program");
  EXPECT_EQ(bytes, "kept");
  // A cut program file is refused, not read past its end.
  test::WriteFile(text, test::ReadFile("/proc/self/exe").substr(0, 64));
  EXPECT_FALSE(
      ReadElfSection(text, ".vemo_test_marked", &bytes, &found, &error));
}

}  // namespace
}  // namespace tools
}  // namespace vemo
