/*
 * Runs one table of budgets against an endless device and a 3 MiB file. Each case gets a fresh
 * capture and one drain per budget, then compares the bytes counted, the length of the text kept
 * and whether the descriptor is still open.
 */
#include "sim/StreamCapture.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/ScopedFd.h"
#include "testing/ScratchDir.h"
#include "testing/TestFiles.h"

namespace vemo {
namespace sim {
namespace {

constexpr std::size_t kMiB = 1u << 20;
constexpr std::size_t kNoBudget = std::numeric_limits<std::size_t>::max();

// A budget ends a drain of a source that is never empty, exactly at the
// budget; without one, a drain reads to the end and closes the descriptor.
TEST(StreamCaptureTest, DrainStopsAtItsBudgetOrAtTheEnd) {
  test::ScratchDir dir;
  const std::string file = dir.File("three-mebibytes");
  test::WriteFile(file, std::string(3 * kMiB, 'x'));
  struct Case {
    const char* what;
    std::string source;
    std::vector<std::size_t> budgets;
    std::uint64_t written;
    bool open;
  };
  // The odd budget, 100001, is no multiple of the 65536-byte read buffer: after one full read
  // 34465 bytes remain, and the next read must be cut to that.
  const Case cases[] = {
      {"never empty", "/dev/zero", {kMiB}, kMiB, true},
      {"never empty, again", "/dev/zero", {kMiB, kMiB}, 2 * kMiB, true},
      {"never empty, an odd budget", "/dev/zero", {100001}, 100001, true},
      {"a file, less than it holds", file, {kMiB}, kMiB, true},
      {"a file, then to its end", file, {kMiB, kNoBudget}, 3 * kMiB, false},
      {"a file, to its end", file, {kNoBudget}, 3 * kMiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamCapture capture(
        base::ScopedFd(open(c.source.c_str(), O_RDONLY | O_CLOEXEC)), 16);
    ASSERT_GE(capture.Fd(), 0);
    for (std::size_t budget : c.budgets) {
      // Called without an argument so that the declared default is tested too.
      if (budget == kNoBudget) {
        capture.Drain();
      } else {
        capture.Drain(budget);
      }
    }
    EXPECT_EQ(capture.Written(), c.written);
    EXPECT_EQ(capture.Fd() >= 0, c.open);
    // Stays at the limit passed above, however much was drained.
    EXPECT_EQ(capture.Text().size(), 16u);
  }
}

}  // namespace
}  // namespace sim
}  // namespace vemo
