/*
 * Checks the memory arithmetic and the parsing of meminfo text with fixed figures, then reads the
 * real /proc/meminfo once. Two of the tests walk a table of cases and attach the row's name or
 * text to each failure, so that a broken row can be told from its neighbours.
 */
#include "tools/rehearse/MemoryCap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vemo {
namespace tools {
namespace {

using ::testing::HasSubstr;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

// In the "huge" row the usable share is 7 times perDevice with 3 bytes left over, so an overflow
// or a lost digit in the 70% would change the count. The row after it has far more devices than
// the return type can hold and must stop at its maximum.
TEST(MemoryCapTest, DevicesFitInSeventyPercentOfWhatIsAvailable) {
  struct Case {
    const char* what;
    std::uint64_t available;
    std::uint64_t perDevice;
    unsigned int fit;
  } const cases[] = {
      {"plenty", 64 * kGiB, 256 * kMiB, 179},  // 45875.2 MiB / 256
      {"tight", 1 * kGiB, 256 * kMiB, 2},      // 716.8 MiB / 256
      // 70% of 1000 MiB is 700 MiB: exactly 7 devices of 100 MiB, and one
      // byte more each leaves room for 6.
      {"exactly", 1000 * kMiB, 100 * kMiB, 7},
      {"a byte over", 1000 * kMiB, 100 * kMiB + 1, 6},
      {"less than one device", 200 * kMiB, 256 * kMiB, 1},
      {"nothing available", 0, 256 * kMiB, 1},
      // 70% of the largest figure without overflow.
      {"huge", std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max() / 10, 7},
      {"more than an unsigned int", std::numeric_limits<std::uint64_t>::max(),
       1, std::numeric_limits<unsigned int>::max()},
      {"no device", 1 * kGiB, 0, std::numeric_limits<unsigned int>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DevicesThatFit(c.available, c.perDevice), c.fit) << c.what;
  }
}

TEST(MemoryCapTest, ADeviceTakesItsFileSystemsAndItsProcesses) {
  // The runner's own RAM disk of 45 MiB replaces a smaller one.
  EXPECT_EQ(DeviceMemory(64 * kMiB, 64 * kMiB), 128 * kMiB + 128 * kMiB);
  // 16 MiB is below the remounted 45 MiB, so the larger counts: 64 + 45 = 109.
  EXPECT_EQ(DeviceMemory(64 * kMiB, 16 * kMiB), 109 * kMiB + 128 * kMiB);
  // Even a device with no sizes given is charged for the remounted RAM disk and its processes, so
  // the result is never 0.
  EXPECT_EQ(DeviceMemory(0, 0), 45 * kMiB + 128 * kMiB);
}

TEST(MemoryCapTest, ReadsMemAvailableOfMeminfo) {
  struct Case {
    std::string text;
    std::uint64_t bytes;  // 0: refused
    // Null marks a text that must parse; otherwise this is a part of the expected message, and
    // bytes is not compared.
    const char* error;
  } const cases[] = {
      {"MemTotal:       16303516 kB\nMemFree:         1011244 kB\n"
       "MemAvailable:   11797568 kB\nBuffers:          661520 kB\n",
       11797568ull << 10, nullptr},
      {"MemAvailable: 4 kB", 4096, nullptr},
      {"MemTotal: 1 kB\nMemFree: 1 kB\n", 0, "has no MemAvailable line"},
      // Only a line that begins with the key counts.
      {"XMemAvailable: 4 kB\n", 0, "has no MemAvailable line"},
      {"MemAvailable: 4\n", 0, "not \"MemAvailable: N kB\""},
      {"MemAvailable: -4 kB\n", 0, "not \"MemAvailable: N kB\""},
      {"MemAvailable:  kB\n", 0, "not \"MemAvailable: N kB\""},
      {"MemAvailable: 99999999999999999999 kB\n", 0,
       "not \"MemAvailable: N kB\""},
  };
  for (const Case& c : cases) {
    std::uint64_t bytes = 0;
    std::string error;
    // The return value is checked for both kinds of row, before the branch picks what else to
    // compare.
    EXPECT_EQ(ParseMemAvailable(c.text, &bytes, &error), c.error == nullptr)
        << c.text;
    if (c.error == nullptr) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    } else {
      EXPECT_THAT(error, HasSubstr(c.error)) << c.text;
    }
  }
  // This machine's own.
  std::uint64_t bytes = 0;
  std::string error;
  // Needs a kernel that reports MemAvailable. The amount differs by machine, so only a figure
  // above zero is expected.
  ASSERT_TRUE(ReadMemAvailable(&bytes, &error)) << error;
  EXPECT_GT(bytes, 0u);
}

}  // namespace
}  // namespace tools
}  // namespace vemo
