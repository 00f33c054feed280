// The fault sweep's own parts, on traces and runs that need no device:
// the sites a trace names, the runs planned for them, and the pool that
// runs them in child processes.
#include "testing/FaultSweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace vemo {
namespace {

using test::CallSite;
using test::FaultRun;
using test::Verdict;

// The sites of a trace: a site line may follow a call line of another
// process cut short; occurrences count across the processes, in the order
// of the trace, and a read's first call of two bytes or more is the first a
// short count can cut.
TEST(FaultSweepSites, ParseSitesCountsTheFirstProcess) {
  const std::string trace =
      "7 site 3 0x1f050 96 1\n"
      "7 read(3,0x1000,1) = 1\n"
      "7 site 2 0x1f808 64\n"
      "7 fork() = 8\n"
      "8 site 114 0x191a8 64\n"
      "7 wait4(8,0x40,0,0)8 site 3 0x1f050 96 1024\n"
      "7 site 3 0x1f050 96 1024\n"
      "7 site 3 0x1f050 128 0\n"
      "7 site 6 0x163d0 40\n"
      "7 close(3) = 0, then -1 errno=5 (Input/output error) (injected)\n";
  const std::vector<CallSite> sites = test::ParseSites(trace);
  struct Expected {
    int nr;
    std::uint32_t lr, depth;
    int count, firstLong;
  };
  const std::vector<Expected> expected = {{3, 0x1f050, 96, 3, 2},
                                          {2, 0x1f808, 64, 1, 0},
                                          {114, 0x191a8, 64, 1, 0},
                                          {3, 0x1f050, 128, 1, 0},
                                          {6, 0x163d0, 40, 1, 0}};
  ASSERT_EQ(sites.size(), expected.size());
  for (std::size_t i = 0; i < sites.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sites[i].nr, expected[i].nr);
    EXPECT_EQ(sites[i].lr, expected[i].lr);
    EXPECT_EQ(sites[i].depth, expected[i].depth);
    EXPECT_EQ(sites[i].count, expected[i].count);
    EXPECT_EQ(sites[i].firstLong, expected[i].firstLong);
  }
}

// The plan: every way a call fails, fault by fault; every occurrence of a
// site reached a few times and every one from the first on (a site
// reached once included: a retry calls from it again), but never EINTR
// from an occurrence on; short counts only where a call is long enough.
TEST(FaultSweepSites, PlanRunsCoversEveryOccurrenceThatMatters) {
  CallSite read;
  read.nr = 3;
  read.lr = 0x1f050;
  read.depth = 96;
  read.count = 4;
  read.firstLong = 2;
  CallSite shortRead = read;
  shortRead.depth = 128;
  shortRead.count = 1;
  shortRead.firstLong = 0;
  CallSite close;
  close.nr = 6;
  close.lr = 0x163d0;
  close.depth = 40;
  close.count = 2;
  const std::vector<FaultRun> runs = test::PlanRuns({read, shortRead, close});
  std::vector<std::string> options;
  for (const FaultRun& run : runs) options.push_back(run.FaultOption());
  EXPECT_EQ(
      options,
      (std::vector<std::string>{
          "3:1f050:96:1:11",     "3:1f050:96:2:11",      "3:1f050:96:3:11",
          "3:1f050:96:4:11",     "3:1f050:96:1+:11",     "3:1f050:128:1:11",
          "3:1f050:128:1+:11",   "3:1f050:96:1:5",       "3:1f050:96:2:5",
          "3:1f050:96:3:5",      "3:1f050:96:4:5",       "3:1f050:96:1+:5",
          "3:1f050:128:1:5",     "3:1f050:128:1+:5",     "3:1f050:96:1:4",
          "3:1f050:96:2:4",      "3:1f050:96:3:4",       "3:1f050:96:4:4",
          "3:1f050:128:1:4",     "3:1f050:96:2:half",    "3:1f050:96:2+:half",
          "3:1f050:96:2:byte",   "3:1f050:96:2+:byte",   "6:163d0:40:1:after5",
          "6:163d0:40:2:after5", "6:163d0:40:1+:after5", "6:163d0:40:1:after4",
          "6:163d0:40:2:after4"}));
  EXPECT_EQ(test::Sample(runs, 4).size(), 7u);
  // What a run must ride over and still install.
  std::vector<bool> transient;
  for (const FaultRun& run : runs) transient.push_back(run.Transient());
  EXPECT_EQ(transient, (std::vector<bool>{
                           true,  true,  true,  true,  false, true,  false,
                           false, false, false, false, false, false, false,
                           true,  true,  true,  true,  true,  true,  true,
                           true,  true,  false, false, false, true,  true}));
}

// Two traces of one scenario that differ: the differences are named.
TEST(FaultSweepSites, SiteDifferencesNamesEachCount) {
  CallSite a;
  a.nr = 114;
  a.lr = 0x191a8;
  a.depth = 64;
  a.count = 2;
  CallSite b = a;
  b.count = 3;
  CallSite only = a;
  only.depth = 72;
  EXPECT_EQ(test::SiteDifferences({a}, {a}), "");
  EXPECT_EQ(test::SiteDifferences({a}, {b, only}),
            "  wait4 at 0x191a8, depth 64: 2 in the first trace, 3 in the "
            "second\n"
            "  wait4 at 0x191a8, depth 72: 0 in the first trace, 2 in the "
            "second\n");
}

// The descriptors of this process that a program it starts would inherit.
bool InheritedDescriptors(std::set<int>* fds) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds->insert(fd);
  }
  closedir(dir);
  return true;
}

// Run i of the pool's own tests: injected every other run, and a failure
// text of i * 100000 bytes, most longer than a pipe holds.
Verdict PoolVerdict(std::size_t i) {
  Verdict verdict;
  verdict.injected = i % 2 == 1;
  verdict.failure.assign(i * 100000, static_cast<char>('a' + i));
  return verdict;
}

Verdict Failure(const std::string& text) {
  Verdict verdict;
  verdict.failure = text;
  return verdict;
}

// The pool behind RunFaults, on runs that need no device: each verdict
// comes back whole and in its place, and no run's child holds a descriptor
// of the pool that the programs a run starts would inherit.
TEST(FaultSweepPool, EveryVerdictComesBackWhole) {
  std::set<int> before;
  ASSERT_TRUE(InheritedDescriptors(&before));
  const std::size_t count = 6;
  const std::vector<Verdict> verdicts = test::RunInChildren(
      count,
      [&](std::size_t i) {
        std::set<int> now;
        if (!InheritedDescriptors(&now)) return Failure("no /proc/self/fd");
        for (int fd : now) {
          if (before.count(fd) == 0) {
            return Failure("inherits descriptor " + std::to_string(fd));
          }
        }
        return PoolVerdict(i);
      },
      3);
  ASSERT_EQ(verdicts.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const Verdict expected = PoolVerdict(i);
    EXPECT_EQ(verdicts[i].injected, expected.injected);
    EXPECT_TRUE(verdicts[i].failure == expected.failure)
        << verdicts[i].failure.size()
        << " bytes: " << verdicts[i].failure.substr(0, 80);
  }
}

// With SIGCHLD ignored the children reap themselves and waitpid fails:
// the runs started and those never started are failures, none survived.
TEST(FaultSweepPool, RunsThatCannotBeReapedAreFailures) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved = {};
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
  const std::vector<Verdict> verdicts = test::RunInChildren(
      5, [](std::size_t) { return Verdict(); }, 2);
  ASSERT_EQ(sigaction(SIGCHLD, &saved, nullptr), 0);
  const std::string why =
      "the sweep couldn't wait for its children: error: No child processes";
  const std::vector<std::string> expected = {
      "never reaped, " + why, "never reaped, " + why, "never started, " + why,
      "never started, " + why, "never started, " + why};
  ASSERT_EQ(verdicts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(verdicts[i].injected);
    EXPECT_EQ(verdicts[i].failure, expected[i]);
  }
}

}  // namespace
}  // namespace vemo
