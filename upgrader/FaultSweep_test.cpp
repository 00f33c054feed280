// The fault sweep: every system call site of a run of the device upgrader,
// failed one at a time with each errno that fits the call, on a simulated
// device of its own. Every run must end through the hand-off (or by a
// signal with the feeder dead), never hang, never report an install that
// is not exactly the container's payloads with the validator run on them,
// never delete what the cleanup does not list, and a build with keys never
// installs bytes it did not verify.
#include "testing/FaultSweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "testing/ContainerBuilder.h"
#include "testing/Payload.h"
#include "testing/RunTesting.h"
#include "testing/SignedContainer.h"
#include "testing/SimTesting.h"
#include "testing/TestFiles.h"
#include "upgradeFile/SigningKeys.h"

namespace vemo {
namespace {

using upgrader::testing::CallSite;
using upgrader::testing::FaultRun;
using upgrader::testing::kContainer;
using upgrader::testing::kFeeder;
using upgrader::testing::kMiB;
using upgrader::testing::kPage;
using upgrader::testing::kRequired;
using upgrader::testing::kSuccessLine;
using upgrader::testing::kWatchdogCall;
using upgrader::testing::Verdict;

// The validator names the MD5 of what it was given, so a run shows what it
// validated.
const char kValidator[] = "#!/bin/sh\nmd5sum \"$1\" \"$2\"\n";

// The ARM EABI number of pipe2, which the sweep's own table does not fail.
constexpr int kPipe2 = 359;
const char kKernel[] = "kernel image";
const char kDatabase[] = "file-system database";

using test::Md5Hex;

// What a run may leave and delete, beside the oracle's fixed rules.
struct Expectations {
  // The new RAM disk's files of the fault-free run, which the validator
  // showed to be the payloads.
  std::vector<const sim::TreeEntry*> installed;
  std::set<std::string> deletable;  // the cleanup's lists
  bool keyed = false;
};

const char* const kInstalled[] = {"/tmp/ramdisk/fs-validator",
                                  "/tmp/ramdisk/kernel_image",
                                  "/tmp/ramdisk/filesystem.db"};

bool Validated(const sim::Result& r) {
  return r.out.find(Md5Hex(kKernel) + "  /tmp/ramdisk/kernel_image\n") !=
             std::string::npos &&
         r.out.find(Md5Hex(kDatabase) + "  /tmp/ramdisk/filesystem.db\n") !=
             std::string::npos;
}

bool SameFile(const sim::TreeEntry* a, const sim::TreeEntry* b) {
  return a != nullptr && b != nullptr && a->kind == b->kind &&
         a->size == b->size && a->hash == b->hash;
}

std::string Judge(const sim::Result& r, const Expectations& e) {
  if (r.timedOut) return "hung until the time limit";
  bool watchdog = false;
  for (const std::string& call : r.watchdogCalls) {
    watchdog = watchdog || call == kWatchdogCall;
  }
  const bool handOff = watchdog && !r.feederAlive && r.WasDeleted(kFeeder);
  const bool killed = !r.exited && r.termSignal != 0 && !r.feederAlive;
  if (!handOff && !killed) {
    return std::string("no hand-off: watchdog ") +
           (watchdog ? "ran" : "did not run") + ", feeder " +
           (r.feederAlive ? "alive" : "dead") + ", its file " +
           (r.WasDeleted(kFeeder) ? "deleted" : "kept") +
           (r.exited ? ", exit " + std::to_string(r.exitStatus)
                     : ", signal " + std::to_string(r.termSignal));
  }
  // Exit status 1 follows a failed validation too: the success line is
  // the report of a completed install.
  bool reported = false;
  for (const sim::SyslogLine& line : r.syslog) {
    reported = reported ||
               std::to_string(line.priority) + " " + line.text == kSuccessLine;
  }
  if (reported) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (!SameFile(r.After(kInstalled[i]), e.installed[i])) {
        return std::string("reported an install, but ") + kInstalled[i] +
               " is not the payload";
      }
    }
    if (!Validated(r)) {
      return "reported an install the validator did not pass: " + r.out;
    }
  }
  // The validator never runs on anything but the payloads.
  const std::string prefix = "  /tmp/ramdisk/";
  for (std::size_t at = r.out.find(prefix); at != std::string::npos;
       at = r.out.find(prefix, at + 1)) {
    if (at < 32) continue;
    const std::string line =
        r.out.substr(at - 32, r.out.find('\n', at) - at + 32);
    if (line != Md5Hex(kKernel) + "  /tmp/ramdisk/kernel_image" &&
        line != Md5Hex(kDatabase) + "  /tmp/ramdisk/filesystem.db") {
      return "the validator ran on other bytes: " + line;
    }
  }
  // Beside the cleanup's lists the run deletes its own: the feeder, the
  // container and what it extracted (the old RAM disk's files included).
  for (const std::string& path : r.deleted) {
    if (e.deletable.count(path) == 0 && path != kFeeder &&
        path.rfind("/tmp/ramdisk/", 0) != 0) {
      return "deleted " + path + ", which no list of the cleanup names";
    }
  }
  if (e.keyed) {
    for (std::size_t i = 0; i < 3; ++i) {
      const sim::TreeEntry* entry = r.After(kInstalled[i]);
      if (entry != nullptr && !SameFile(entry, e.installed[i])) {
        return std::string("a build with keys left unverified bytes in ") +
               kInstalled[i];
      }
    }
  }
  return "";
}

// The sites of a trace: a site line may follow a call line of another
// process cut short; occurrences count in the first process only, and a
// site only children reached counts once.
TEST(FaultSweepSites, ParseSitesCountsTheFirstProcess) {
  const std::string trace =
      "7 site 3 0x1f050 0x15400\n"
      "7 read(3,0x1000,1024) = 128\n"
      "7 site 2 0x1f808 0x17974\n"
      "7 fork() = 8\n"
      "8 site 114 0x191a8 0x0\n"
      "7 wait4(8,0x40,0,0)8 site 3 0x1f050 0x15400\n"
      "7 site 3 0x1f050 0x15400\n"
      "7 site 3 0x1f050 0x99\n"
      "7 site 5 0x163d0 0x11848\n"
      "7 open(\"/x\",O_RDONLY) = -1 errno=2 (No such file) (injected)\n";
  const std::vector<CallSite> sites = upgrader::testing::ParseSites(trace);
  struct Expected {
    int nr;
    std::uint32_t lr, caller;
    int count;
  };
  const std::vector<Expected> expected = {{3, 0x1f050, 0x15400, 2},
                                          {2, 0x1f808, 0x17974, 1},
                                          {114, 0x191a8, 0x0, 1},
                                          {3, 0x1f050, 0x99, 1},
                                          {5, 0x163d0, 0x11848, 1}};
  ASSERT_EQ(sites.size(), expected.size());
  for (std::size_t i = 0; i < sites.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sites[i].nr, expected[i].nr);
    EXPECT_EQ(sites[i].lr, expected[i].lr);
    EXPECT_EQ(sites[i].caller, expected[i].caller);
    EXPECT_EQ(sites[i].count, expected[i].count);
  }
  // Every fitting errno at every occurrence: read twice with EIO and
  // EINTR, fork with EAGAIN, the wait with EINTR, ...
  const std::vector<FaultRun> runs = upgrader::testing::PlanRuns(sites);
  std::vector<std::string> options;
  for (const FaultRun& run : runs) options.push_back(run.FaultOption());
  EXPECT_EQ(options,
            (std::vector<std::string>{
                "3:1f050:15400:1:5", "3:1f050:15400:2:5", "3:1f050:99:1:5",
                "3:1f050:15400:1:4", "3:1f050:15400:2:4", "114:191a8:0:1:4",
                "3:1f050:99:1:4", "5:163d0:11848:1:13", "5:163d0:11848:1:2",
                "5:163d0:11848:1:24", "2:1f808:17974:1:11"}));
  EXPECT_EQ(upgrader::testing::Sample(runs, 4).size(), 3u);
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
  const std::vector<Verdict> verdicts = upgrader::testing::RunInChildren(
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
  const std::vector<Verdict> verdicts = upgrader::testing::RunInChildren(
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

class FaultSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEMO_REQUIRE_SIMULATOR();
    VEMO_REQUIRE(!upgrader::testing::DeviceBuildDir().empty(),
                 "the sweep fails the calls of the device build: set "
                 "VEMO_UPGRADER to it");
  }

  // The fault-free run under the trace, its sites, then every planned run.
  // With `planned` given, its runs alone, all of them.
  void Sweep(
      const std::string& name, sim::Scenario scenario,
      Expectations expectations,
      const std::function<std::vector<FaultRun>(const std::vector<CallSite>&)>&
          planned = nullptr) {
    scenario.timeLimitSeconds = 60;
    scenario.emulatorFault = "sites";
    sim::Result reference;
    std::string error;
    ASSERT_TRUE(sim::Run(scenario, &reference, &error)) << error;
    ASSERT_TRUE(reference.emulated);
    ASSERT_TRUE(reference.exited);
    ASSERT_EQ(reference.exitStatus, 1) << reference.out;
    ASSERT_TRUE(Validated(reference)) << reference.out;
    for (const char* path : kInstalled) {
      expectations.installed.push_back(reference.After(path));
      ASSERT_NE(expectations.installed.back(), nullptr) << path;
    }
    // The after-tree entries live in `reference`, which outlives the sweep.
    EXPECT_EQ(Judge(reference, expectations), "");
    const std::vector<CallSite> sites =
        upgrader::testing::ParseSites(reference.syscallTrace);
    ASSERT_GT(sites.size(), 20u) << reference.syscallTrace.substr(0, 2000);
    std::string how = "every run";
    const std::size_t step = planned ? 1 : upgrader::testing::SampleStep(&how);
    const std::vector<FaultRun> all =
        planned ? planned(sites) : upgrader::testing::PlanRuns(sites);
    ASSERT_FALSE(all.empty());
    const std::vector<FaultRun> runs = upgrader::testing::Sample(all, step);
    std::printf("fault sweep, %s: %s: %zu of %zu runs, %d at once\n",
                name.c_str(), how.c_str(), runs.size(), all.size(),
                upgrader::testing::FaultJobs());
    scenario.emulatorFault.clear();
    const std::vector<upgrader::testing::Verdict> verdicts =
        upgrader::testing::RunFaults(
            scenario, runs,
            [&](const sim::Result& r) { return Judge(r, expectations); },
            upgrader::testing::FaultJobs());
    const std::string report =
        upgrader::testing::SweepReport(name, sites, runs, verdicts);
    std::printf("%s", report.c_str());
    std::size_t injected = 0, broken = 0;
    for (const upgrader::testing::Verdict& v : verdicts) {
      broken += v.failure.empty() ? 0 : 1;
      injected += v.injected ? 1 : 0;
    }
    EXPECT_EQ(broken, 0u) << "runs that broke the oracle (listed above)";
    // The sites come from the same program on the same device: nearly every
    // planned failure must be reached, or the sites are not what they name.
    EXPECT_GE(injected * 10, runs.size() * 9) << report;
  }
};

#ifndef VEMO_TEST_SIGNING_KEY

std::string Container() {
  return upgrader::testing::PackContainer(kValidator, kKernel, kDatabase);
}

TEST_F(FaultSweepTest, AnInstallingRunSurvivesEveryFailedCall) {
  Sweep("install", upgrader::testing::DeviceWith(Container()), {});
}

// Failures that once broke a run, at every occurrence of the call: a wait
// for a child told EINTR (a look that does not block, which never waits,
// once ended in a wait for ever), a fork told EAGAIN or ENOMEM, and a
// pipe2 told EMFILE (the watchdog command's start, once lost to each).
TEST_F(FaultSweepTest, RegressionRows) {
  struct Row {
    int nr;
    int error;
  };
  const std::vector<Row> rows = {
      {114, EINTR}, {2, EAGAIN}, {2, ENOMEM}, {kPipe2, EMFILE}};
  Sweep("regression rows", upgrader::testing::DeviceWith(Container()), {},
        [&](const std::vector<CallSite>& sites) {
          std::vector<FaultRun> runs;
          for (const Row& row : rows) {
            const std::vector<FaultRun> more =
                upgrader::testing::EveryOccurrence(sites, row.nr, row.error);
            EXPECT_FALSE(more.empty()) << upgrader::testing::CallName(row.nr);
            runs.insert(runs.end(), more.begin(), more.end());
          }
          return runs;
        });
}

// A page short of room after the static files and the kernel trees: the
// cleanup deletes in three stages. The home log, the syslog archive, the
// running kernel's modules and the files no stage lists must survive.
TEST_F(FaultSweepTest, ARunThatNeedsTheCleanupSurvivesEveryFailedCall) {
  sim::Scenario scenario = upgrader::testing::DeviceWith(Container());
  scenario.rootSize = 48 * kMiB;
  scenario.freeBytes = kRequired - 2 * kMiB - kMiB - kPage;
  const std::vector<sim::PlantedFile> files =
      upgrader::testing::CleanupDeviceFiles();
  scenario.files.insert(scenario.files.begin(), files.begin(), files.end());
  Expectations e;
  for (const auto* stage :
       {&upgrader::testing::kStaticDeleted, &upgrader::testing::kKernelDeleted,
        &upgrader::testing::kLogsDeleted, &upgrader::testing::kExtraDeleted}) {
    e.deletable.insert(stage->begin(), stage->end());
  }
  Sweep("cleanup", scenario, e);
}

#else

TEST_F(FaultSweepTest, AKeyedBuildsSignedRunSurvivesEveryFailedCall) {
  upgradeFile::SecretKey key{};
  ASSERT_TRUE(
      upgradeFile::ParseSecretKey(test::ReadFile(VEMO_TEST_SIGNING_KEY), &key));
  upgradeFile::ContainerBytes bytes =
      upgradeFile::ContainerBuilder(
          {"inner file 0", "inner file 1", kValidator, kKernel, kDatabase})
          .Build();
  upgradeFile::AppendSignature(&bytes, key);
  Expectations e;
  e.keyed = true;
  Sweep("keyed",
        upgrader::testing::DeviceWith(upgrader::testing::AsString(bytes)), e);
}

#endif

}  // namespace
}  // namespace vemo
