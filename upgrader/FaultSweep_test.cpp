// The fault sweep: every system call site of a run of the device upgrader,
// failed one at a time with each errno that fits the call, on a simulated
// device of its own. Every run must end through the hand-off (or by a
// signal with the feeder dead), never hang, never report an install that
// is not exactly the container's payloads with the validator run on them,
// never delete what the cleanup does not list, and a build with keys never
// installs bytes it did not verify.
#include "testing/FaultSweep.h"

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
#include "upgrader/RunnerTexts.h"

namespace vemo {
namespace {

using test::CallSite;
using test::FaultRun;
using FaultKind = test::Fault::Kind;
using test::kContainer;
using test::kFeeder;
using test::kMiB;
using test::kPage;
using test::kRequired;
using test::kSuccessLine;
using test::kWatchdogCall;
using test::Verdict;

// Bytes `size` long, a line of `text` over and over: payloads of several
// chunks, so that the copy loops fail part-way.
std::string Lines(const std::string& text, std::size_t size) {
  std::string bytes;
  while (bytes.size() < size)
    bytes += text + " " + std::to_string(bytes.size()) + "\n";
  bytes.resize(size);
  return bytes;
}

// The validator names the MD5 of what it was given, so a run shows what it
// validated; a comment makes it several chunks long.
const std::string kValidator = "#!/bin/sh\nmd5sum \"$1\" \"$2\"\nexit\n" +
                               Lines("# the validator", 5 * 1024);

// ARM EABI call numbers.
constexpr int kPipe2 = 359;
constexpr int kSocket = 281;
constexpr int kConnect = 283;
constexpr int kSendto = 290;
constexpr int kRename = 38;
const std::string kKernel = Lines("kernel image", 6 * 1024 + 100);
const std::string kDatabase = Lines("file-system database", 5 * 1024 + 7);

using test::Md5Hex;

// What a run may leave and delete, beside the oracle's fixed rules.
struct Expectations {
  // The new RAM disk's files of the fault-free run, which the validator
  // showed to be the payloads.
  std::vector<const sim::TreeEntry*> installed;
  // The cleanup's lists, stage by stage, in the order the stages run.
  std::vector<std::vector<std::string>> stages;
  // What the cleanup must never delete.
  std::vector<std::string> kept;
  bool keyed = false;
};

const char* const kInstalled[] = {"/tmp/ramdisk/fs-validator",
                                  "/tmp/ramdisk/kernel_image",
                                  "/tmp/ramdisk/filesystem.db"};
// Where the run extracts them before the new RAM disk is mounted.
const char* const kExtracted[] = {"/tmp/fs-validator", "/tmp/kernel_image",
                                  "/tmp/filesystem.db"};
const char kMarker[] = "/etc/upgrade_started";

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

// Whether the trace shows a child of the run started on `command` through
// the shell.
bool CommandRan(const sim::Result& r, const std::string& command) {
  return r.syscallTrace.find("{\"sh\",\"-c\",\"" + command + "\",NULL}) = 0") !=
         std::string::npos;
}

// The paths the run deleted, in the order it deleted them: its own unlinks
// that succeeded and the trees its "rm -rf" commands were started on.
std::vector<std::string> DeletionOrder(const std::string& trace) {
  std::vector<std::string> paths;
  static const char kUnlink[] = " unlink(\"";
  static const char kRm[] = "{\"sh\",\"-c\",\"rm -rf ";
  std::size_t at = 0;
  for (;;) {
    const std::size_t unlink = trace.find(kUnlink, at);
    const std::size_t rm = trace.find(kRm, at);
    if (unlink == std::string::npos && rm == std::string::npos) break;
    const bool isRm = rm < unlink;
    const std::size_t start =
        isRm ? rm + sizeof(kRm) - 1 : unlink + sizeof(kUnlink) - 1;
    const std::size_t end = trace.find('"', start);
    if (end == std::string::npos) break;
    std::string path = trace.substr(start, end - start);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string result = trace.substr(end, 16);
    const bool done = isRm ? result.find(",NULL}) = 0") == 1
                           : result.rfind("\") = 0", 0) == 0;
    if (done) paths.push_back(path);
    at = end;
  }
  return paths;
}

std::string Judge(const sim::Result& r, const Expectations& e,
                  const FaultRun& run) {
  if (r.timedOut) return "hung until the time limit";
  // A kill is the one end without a hand-off: the feeder dies with the
  // runner. A final name holds nothing but the payload, and in "/tmp" only
  // once the trace shows the rename to it, which follows the signature
  // check: a kill before it leaves no byte under any final name.
  if (run.fault.kind == FaultKind::kKill) {
    if (r.exited || r.termSignal != SIGKILL) return "not killed";
    if (r.feederAlive) return "the feeder outlived the killed runner";
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string renamed = std::string("rename(\"") + kExtracted[i] +
                                  ".unverified\",\"" + kExtracted[i] +
                                  "\") = 0";
      const sim::TreeEntry* after = r.After(kExtracted[i]);
      if (after != nullptr &&
          !(SameFile(after, e.installed[i]) &&
            r.syscallTrace.find(renamed) != std::string::npos)) {
        return std::string("a killed run left ") + kExtracted[i];
      }
      const sim::TreeEntry* moved = r.After(kInstalled[i]);
      if (moved != nullptr && !SameFile(moved, e.installed[i])) {
        return std::string("a killed run left ") + kInstalled[i];
      }
    }
    return "";
  }
  int watchdogRuns = 0;
  for (const std::string& call : r.watchdogCalls) {
    watchdogRuns += call == kWatchdogCall ? 1 : 0;
  }
  // The feeder's file stays when its deletion was the failed call.
  const bool feederKept =
      r.syscallTrace.find(std::string("unlink(\"") + kFeeder +
                          "\") = -1 errno") != std::string::npos;
  const bool handOff = watchdogRuns == 1 && r.watchdogCalls.size() == 1 &&
                       !r.feederAlive && (r.WasDeleted(kFeeder) || feederKept);
  if (!handOff) {
    return "no hand-off: watchdog ran " + std::to_string(watchdogRuns) +
           " times, feeder " + (r.feederAlive ? "alive" : "dead") +
           ", its file " + (r.WasDeleted(kFeeder) ? "deleted" : "kept") +
           (r.exited ? ", exit " + std::to_string(r.exitStatus)
                     : ", signal " + std::to_string(r.termSignal));
  }
  if (!r.stillRunning.empty()) {
    return "left " + r.stillRunning.front() + " running";
  }
  // An install ends with the success line, or with the validator's failure
  // line when it did not pass.
  bool reported = false;
  bool completed = false;
  for (const sim::SyslogLine& line : r.syslog) {
    const bool success =
        std::to_string(line.priority) + " " + line.text == kSuccessLine;
    reported = reported || success;
    completed = completed || success ||
                line.text.rfind(upgrader::kValidationFailedLine, 0) == 0;
  }
  // A line the system log did not take is lost: the C library's syslog
  // sends each once.
  const bool logFailed = run.site.nr == kSocket || run.site.nr == kConnect ||
                         run.site.nr == kSendto;
  // The exit status follows the end: 1 after an install, 0 on every other.
  // The runner itself becomes the watchdog command when nothing can be
  // started: its status is then that command's.
  const std::string pid =
      r.syscallTrace.substr(0, r.syscallTrace.find_first_not_of("0123456789"));
  const bool becameWatchdog =
      !pid.empty() &&
      r.syscallTrace.find("\n" + pid +
                          " execve(\"/bin/sh\",{\"sh\",\"-c\",\"watchdog") !=
          std::string::npos;
  if (!becameWatchdog && !(logFailed && r.exited && r.exitStatus == 1) &&
      (!r.exited || r.exitStatus != (completed ? 1 : 0))) {
    return std::string(completed ? "an install" : "no install") + ", but " +
           (r.exited ? "exit " + std::to_string(r.exitStatus)
                     : "signal " + std::to_string(r.termSignal));
  }
  if (run.Transient() && !((reported || logFailed) && Validated(r) &&
                           r.After(kMarker) == nullptr)) {
    return "a failure the run retries ended it without the install";
  }
  // A shell command that could not run is not looked at, so an install can
  // be reported with a file missing, never with other bytes.
  if (completed) {
    for (std::size_t i = 0; i < 3; ++i) {
      const sim::TreeEntry* after = r.After(kInstalled[i]);
      if (after != nullptr && !SameFile(after, e.installed[i])) {
        return std::string("an install, but ") + kInstalled[i] +
               " is not the payload";
      }
    }
  } else if (!completed) {
    for (const char* path : kExtracted) {
      const sim::TreeEntry* after = r.After(path);
      if (after != nullptr && !SameFile(after, r.Before(path))) {
        return std::string("no install, but the run left ") + path;
      }
    }
  }
  // The marker goes only after the validator passed the payloads, and it
  // stays unless its removal ran.
  const bool markerMade = CommandRan(r, std::string("touch ") + kMarker);
  const bool markerGone = r.After(kMarker) == nullptr;
  if (markerGone && markerMade && !((reported || logFailed) && Validated(r))) {
    return "removed the marker without a validated install";
  }
  if (!markerGone && CommandRan(r, std::string("rm ") + kMarker)) {
    return "the marker's removal ran, but it stayed";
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
  std::set<std::string> deletable;
  for (const std::vector<std::string>& stage : e.stages) {
    deletable.insert(stage.begin(), stage.end());
  }
  for (const std::string& path : r.deleted) {
    if (deletable.count(path) == 0 && path != kFeeder &&
        path.rfind("/tmp/ramdisk/", 0) != 0) {
      return "deleted " + path + ", which no list of the cleanup names";
    }
  }
  for (const std::string& path : e.kept) {
    if (r.After(path) == nullptr) return "deleted " + path + ", kept always";
  }
  // The stages delete in their order.
  std::size_t stage = 0;
  for (const std::string& path : DeletionOrder(r.syscallTrace)) {
    for (std::size_t i = 0; i < e.stages.size(); ++i) {
      const std::vector<std::string>& list = e.stages[i];
      if (std::find(list.begin(), list.end(), path) == list.end()) continue;
      if (i < stage) {
        return "deleted " + path + " of stage " + std::to_string(i + 1) +
               " after stage " + std::to_string(stage + 1);
      }
      stage = i;
      break;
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

class FaultSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEMO_REQUIRE_SIMULATOR();
    VEMO_REQUIRE(!test::DeviceBuildDir().empty(),
                 "the sweep fails the calls of the device build: set "
                 "VEMO_UPGRADER to it");
  }

  // The fault-free run under the trace, twice: both must give the same
  // sites, each as often. Then every planned run, or with `planned` given,
  // its runs alone, all of them. Every run must be injected and keep the
  // oracle.
  void Sweep(
      const std::string& name, sim::Scenario scenario,
      Expectations expectations,
      const std::function<std::vector<FaultRun>(const std::vector<CallSite>&)>&
          planned = nullptr) {
    scenario.timeLimitSeconds = 60;
    scenario.emulatorFault = "sites";
    sim::Result reference;
    sim::Result again;
    std::string error;
    ASSERT_TRUE(sim::Run(test::OnThisBuild(scenario), &reference, &error))
        << error;
    ASSERT_TRUE(sim::Run(test::OnThisBuild(scenario), &again, &error)) << error;
    ASSERT_TRUE(reference.emulated);
    ASSERT_TRUE(reference.exited);
    ASSERT_EQ(reference.exitStatus, 1) << reference.out;
    ASSERT_TRUE(Validated(reference)) << reference.out;
    for (const char* path : kInstalled) {
      expectations.installed.push_back(reference.After(path));
      ASSERT_NE(expectations.installed.back(), nullptr) << path;
    }
    // The after-tree entries live in `reference`, which outlives the sweep.
    EXPECT_EQ(Judge(reference, expectations, FaultRun()), "");
    const std::vector<CallSite> sites =
        test::ParseSites(reference.syscallTrace);
    ASSERT_GT(sites.size(), 20u) << reference.syscallTrace.substr(0, 2000);
    ASSERT_EQ(
        test::SiteDifferences(sites, test::ParseSites(again.syscallTrace)), "")
        << "two traces of one scenario";
    for (const CallSite& site : sites) {
      EXPECT_TRUE(test::KnownCall(site.nr))
          << "the trace makes " << test::CallName(site.nr)
          << ", which the sweep's table does not know";
    }
    std::string how = "every run";
    const std::size_t step = planned ? 1 : test::SampleStep(&how);
    const std::vector<FaultRun> all =
        planned ? planned(sites) : test::PlanRuns(sites);
    ASSERT_FALSE(all.empty());
    const std::vector<FaultRun> runs = test::Sample(all, step);
    std::printf("fault sweep, %s: %s: %zu of %zu runs, %d at once\n",
                name.c_str(), how.c_str(), runs.size(), all.size(),
                test::FaultJobs());
    scenario.emulatorFault.clear();
    const std::vector<test::Verdict> verdicts = test::RunFaults(
        scenario, runs,
        [&](const sim::Result& r, const FaultRun& run) {
          return Judge(r, expectations, run);
        },
        test::FaultJobs());
    const std::string report = test::SweepReport(name, sites, runs, verdicts);
    std::printf("%s", report.c_str());
    std::size_t failed = 0;
    for (const test::Verdict& v : verdicts) {
      failed += v.injected && v.failure.empty() ? 0 : 1;
    }
    EXPECT_EQ(failed, 0u)
        << "runs not injected or that broke the oracle (listed above)";
  }
};

#ifndef VEMO_TEST_SIGNING_KEY

std::string Container() {
  return test::PackContainer(kValidator, kKernel, kDatabase);
}

// The device with the container, and on each side of it in the RAM disk a
// valid container of other payloads that another user put there: a run
// that took one of them after a failure would install other bytes.
sim::Scenario InstallDevice() {
  const std::string planted = test::PackContainer(
      kValidator, "planted kernel image", "planted database");
  sim::Scenario scenario = test::DeviceWith(Container());
  scenario.files.insert(
      scenario.files.begin(),
      test::OtherUsers(sim::File("/tmp/ramdisk/udaplanted", planted)));
  scenario.files.push_back(
      test::OtherUsers(sim::File("/tmp/ramdisk/udzplanted", planted)));
  return scenario;
}

TEST_F(FaultSweepTest, AnInstallingRunSurvivesEveryFailedCall) {
  Sweep("install", InstallDevice(), {});
}

// Failures that once broke a run, at every occurrence of the call: a wait
// for a child told EINTR (a look that does not block, which never waits,
// once ended in a wait for ever) or ECHILD (the watchdog command's, once
// left unrun); a fork told EAGAIN or ENOMEM, a pipe2 told EMFILE and a
// child's exec told ENOMEM (the watchdog command's start, once lost to
// each); an fstat64 or ftruncate64 of a new destination told EIO (the file
// once stayed); an open told EINTR and a read told EAGAIN (once the end of
// an install); memory refused to mmap2 (once an abort without a hand-off).
TEST_F(FaultSweepTest, RegressionRows) {
  struct Row {
    int nr;
    int error;
  };
  const std::vector<Row> rows = {{114, EINTR}, {114, ECHILD},    {2, EAGAIN},
                                 {2, ENOMEM},  {kPipe2, EMFILE}, {11, ENOMEM},
                                 {197, EIO},   {194, EIO},       {5, EINTR},
                                 {3, EAGAIN},  {192, ENOMEM}};
  Sweep("regression rows", InstallDevice(), {},
        [&](const std::vector<CallSite>& sites) {
          std::vector<FaultRun> runs;
          for (const Row& row : rows) {
            const std::vector<FaultRun> more = test::EveryOccurrence(
                sites, row.nr, test::ErrorFault(row.error));
            EXPECT_FALSE(more.empty()) << test::CallName(row.nr);
            runs.insert(runs.end(), more.begin(), more.end());
          }
          return runs;
        });
}

// A page short of room after the static files and the kernel trees: the
// cleanup deletes in three stages, each in its order and from its list.
TEST_F(FaultSweepTest, ARunThatNeedsTheCleanupSurvivesEveryFailedCall) {
  sim::Scenario scenario = InstallDevice();
  scenario.rootSize = 48 * kMiB;
  scenario.freeBytes = kRequired - 2 * kMiB - kMiB - kPage;
  const std::vector<sim::PlantedFile> files = test::CleanupDeviceFiles();
  scenario.files.insert(scenario.files.begin(), files.begin(), files.end());
  Expectations e;
  e.stages = {test::kStaticDeleted, test::kKernelDeleted, test::kLogsDeleted,
              test::kExtraDeleted};
  // A deletion or a measure that failed can take the log stage on to the
  // home log, which its list names; the running kernel's modules and what
  // no list names stay whatever fails.
  e.kept = {"/lib/modules/2.6.35.3-00227-geccd148/kernel/fs.ko",
            "/usr/share/doc/README", "/var/log/messages"};
  Sweep("cleanup", scenario, e);
}

#else

// A device with the container signed by the build's key.
sim::Scenario SignedDevice() {
  upgradeFile::SecretKey key{};
  EXPECT_TRUE(
      upgradeFile::ParseSecretKey(test::ReadFile(VEMO_TEST_SIGNING_KEY), &key));
  test::ContainerBytes bytes =
      test::ContainerBuilder(
          {"inner file 0", "inner file 1", kValidator, kKernel, kDatabase})
          .Build();
  test::AppendSignature(&bytes, key);
  return test::DeviceWith(test::AsString(bytes));
}

TEST_F(FaultSweepTest, AKeyedBuildsSignedRunSurvivesEveryFailedCall) {
  Expectations e;
  e.keyed = true;
  Sweep("keyed", SignedDevice(), e);
}

// Killed outright (SIGKILL, as the out-of-memory killer or a power cut
// would end it) at each write and read of its one pass, the trailer's
// read among them, and at each rename, the keyed runner leaves no
// unverified byte under a name the device installs from: the pass writes
// temporary names, renamed only once the signature holds.
TEST_F(FaultSweepTest, AKeyedRunKilledAtEachStepLeavesNoUnverifiedFile) {
  Expectations e;
  e.keyed = true;
  Sweep("keyed, killed", SignedDevice(), e,
        [](const std::vector<CallSite>& sites) {
          std::vector<FaultRun> runs;
          for (int nr : {4, 3, kRename}) {
            const std::vector<FaultRun> more =
                test::EveryOccurrence(sites, nr, test::KillFault());
            EXPECT_FALSE(more.empty()) << test::CallName(nr);
            runs.insert(runs.end(), more.begin(), more.end());
          }
          return runs;
        });
}

#endif

}  // namespace
}  // namespace vemo
