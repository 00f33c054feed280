#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/ScratchDir.h"
#include "testing/Shell.h"
#include "testing/TestFiles.h"

namespace {

struct Outcome {
  int status = -1;  // exit status of peak_rss
  std::string out;  // what the measured program printed on stdout
  std::string err;  // peak_rss's stderr, report line included
  long kib = -1;    // the reported peak, -1 when no report line came
  double cpu = -1;  // the reported processor seconds, -1 when none came
};

// Runs peak_rss with args (shell words) and collects stdout and stderr apart.
Outcome RunPeakRss(const std::string& args) {
  Outcome outcome;
  vemo::test::ScratchDir scratch;
  const std::string errPath = scratch.File("stderr");
  const std::string command =
      std::string("'") + PEAK_RSS_PATH + "' " + args + " 2>'" + errPath + "'";
  const vemo::test::ShellResult shell = vemo::test::Shell(command);
  outcome.status = shell.status;
  outcome.out = shell.out;
  outcome.err = vemo::test::ReadFile(errPath);
  const std::string key = "peak_rss_kib=";
  const size_t at = outcome.err.rfind(key);
  if (at != std::string::npos)
    outcome.kib = std::stol(outcome.err.substr(at + key.size()));
  const std::string cpuKey = "cpu_seconds=";
  const size_t cpuAt = outcome.err.rfind(cpuKey);
  if (cpuAt != std::string::npos)
    outcome.cpu = std::stod(outcome.err.substr(cpuAt + cpuKey.size()));
  return outcome;
}

TEST(PeakRss, PassesExitStatusAndOutputThrough) {
  struct Case {
    const char* args;
    int status;
    const char* out;
  };
  const Case cases[] = {
      {"/bin/sh -c 'echo hello'", 0, "hello\n"},
      {"/bin/sh -c 'exit 3'", 3, ""},
      {"/bin/sh -c 'kill -TERM $$'", 128 + 15, ""},
      {"/nonexistent/program", 127, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome outcome = RunPeakRss(c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_GT(outcome.kib, 0);  // reported even when the program failed
  }
}

// The processor time is the whole tree's: a fixed amount of work done by
// the program or by a grandchild it waited for counts; waiting does not.
// (A fixed loop, not a time: the idle run only sleeps, and any machine
// spends more than its scheduler tick on 400,000 shell iterations.)
TEST(PeakRss, ReportsTheProcessorTimeOfTheWholeTree) {
  vemo::test::ScratchDir scratch;
  const std::string busy = scratch.File("busy");
  vemo::test::WriteFile(busy,
                        "i=0; while [ $i -lt 400000 ]; do i=$((i+1)); done\n");
  const Outcome idle = RunPeakRss("/bin/sh -c 'sleep 0.2'");
  const Outcome direct = RunPeakRss("/bin/sh '" + busy + "'");
  const Outcome grandchild =
      RunPeakRss("/bin/sh -c \"/bin/sh '" + busy + "'; :\"");
  ASSERT_EQ(idle.status, 0);
  ASSERT_EQ(direct.status, 0);
  ASSERT_EQ(grandchild.status, 0);
  EXPECT_GE(idle.cpu, 0);
  EXPECT_LT(idle.cpu, 0.05);
  EXPECT_GT(direct.cpu, idle.cpu + 0.05);
  EXPECT_GT(grandchild.cpu, idle.cpu + 0.05);
}

// dd holds one buffer of bs bytes and fills it, so its peak follows bs. The
// figure must be the child's and in KiB: a report of the wrapper itself or in
// another unit falls outside these bounds.
TEST(PeakRss, ReportsThePeakOfTheChildInKib) {
  Outcome small = RunPeakRss("dd if=/dev/zero of=/dev/null bs=1K count=1");
  Outcome large = RunPeakRss("dd if=/dev/zero of=/dev/null bs=48M count=1");
  ASSERT_EQ(small.status, 0);
  ASSERT_EQ(large.status, 0);
  EXPECT_GT(small.kib, 0);
  EXPECT_LT(small.kib, 16 * 1024);
  EXPECT_GE(large.kib, 48 * 1024);
  EXPECT_LT(large.kib, 48 * 1024 + 16 * 1024);
}

// Address randomisation is off in the child, so the same program touches the
// same pages every time and peaks compare to the page.
TEST(PeakRss, RepeatedRunsGiveTheSameFigure) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime's own allocations vary from run to run by more than
  // the memory target allows; the benchmark measures the release build.
  GTEST_SKIP() << "peak figures of sanitizer builds are not repeatable";
#endif
  const char* args = "dd if=/dev/zero of=/dev/null bs=64K count=4";
  Outcome first = RunPeakRss(args);
  ASSERT_EQ(first.status, 0);
  if (first.err.find("could not turn off address randomisation") !=
      std::string::npos) {
    GTEST_SKIP() << "the kernel refuses fixed placement here: " << first.err;
  }
  for (int i = 0; i < 4; ++i) {
    Outcome again = RunPeakRss(args);
    ASSERT_EQ(again.status, 0);
    // Page-cache and allocator timing can move the peak by a page or two on a
    // loaded machine; the memory target itself allows 64 KiB.
    EXPECT_LE(std::abs(again.kib - first.kib), 64);
  }
}

TEST(PeakRss, WithoutProgramPrintsUsageAndNoReport) {
  Outcome outcome = RunPeakRss("");
  EXPECT_EQ(outcome.status, 127);
  EXPECT_EQ(outcome.kib, -1);
  EXPECT_EQ(outcome.err, "usage: peak_rss PROGRAM [ARGS...]\n");
}

}  // namespace
