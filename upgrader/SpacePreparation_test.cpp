// End-to-end tests of the step that makes room on "/" before the container
// is looked for: the real upgrader on a simulated device whose root file
// system is filled to a chosen free space.
//
// Nothing the run does before it measures takes room on "/": the markers
// are empty files, the wait marker lies on the RAM disk, and the stand-ins
// record outside the device's "/". So the free space the scenario leaves is
// exactly what the run measures, as the cleanup's own "FreeSpace: " lines
// below confirm.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Simulator.h"
#include "testing/DeviceTesting.h"
#include "testing/RunTesting.h"
#include "testing/SimTesting.h"

namespace vemo {
namespace {

using test::ExpectHandOffDeleting;
using test::kContainer;
using test::kFeeder;
using test::kMarker;
using test::kMiB;
using test::kPage;
using test::kRequired;
using test::kStartLine;
using test::kSuccessLine;
using test::kWaitMarker;
using test::Lines;
using test::OtherUsers;
using test::PackContainer;
using test::RunOrFail;
using test::SortedPaths;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

const char kCleanupLine[] = "7 Running cleanup to allow for upgrade\n";
const char kCleanupFailedLine[] = "3 Unable to sufficiently cleanup the OS\n";
// The container reader's first line: nothing of the run is printed before
// it unless the cleanup ran.
const char kReaderFirstLine[] = "Upgrade file size";

// What the disposable files below free, stage by stage.
constexpr std::uint64_t kStaticBytes = 2 * kMiB;
constexpr std::uint64_t kKernelBytes = 1 * kMiB;
constexpr std::uint64_t kLogBytes = 3 * kMiB;
constexpr std::uint64_t kExtraBytes = 1 * kMiB;
constexpr std::uint64_t kAllBytes =
    kStaticBytes + kKernelBytes + kLogBytes + kExtraBytes;

// The disposable files (CleanupDeviceFiles), and what each stage deletes
// of them.
using test::kExtraDeleted;
using test::kKernelDeleted;
using test::kLogsDeleted;
using test::kOldestLogDeleted;
using test::kStaticDeleted;

std::string Num(std::uint64_t n) { return std::to_string(n); }

// A container whose inner files 2, 3 and 4 are a validator that passes, the
// kernel image and the database.
std::string Container() {
  return PackContainer("#!/bin/sh\nexit 0\n", "kernel image",
                       "file-system database");
}

sim::Scenario Device(std::uint64_t freeBytes) {
  sim::Scenario scenario;
  scenario.rootSize = 48 * kMiB;
  scenario.freeBytes = freeBytes;
  scenario.files = test::CleanupDeviceFiles();
  scenario.files.push_back(sim::File(kContainer, Container()));
  return scenario;
}

class SpacePreparationTest : public ::testing::Test {
 protected:
  void SetUp() override { VEMO_REQUIRE_SIMULATOR(); }
};

TEST_F(SpacePreparationTest, UpgradeCompletesWithTheRoomItNeeds) {
  struct Case {
    const char* name;
    std::uint64_t freeBytes;
    std::vector<std::string> syslog;
    // What the cleanup printed before the container reader's lines.
    std::vector<std::string> cleanupOut;
    // Device files deleted besides the container and the feeder.
    std::vector<std::string> cleanupDeleted;
  };
  const std::vector<Case> cases = {
      {"exactly enough: no cleanup",
       kRequired,
       {kStartLine, kSuccessLine},
       {},
       {}},
      {"one page short: the static files suffice",
       kRequired - kPage,
       {kStartLine, kCleanupLine, kSuccessLine},
       {"Clearing unused static files",
        "Enough space created after clearing static files",
        "FreeSpace: " + Num(kRequired - kPage + kStaticBytes),
        "Required: " + Num(kRequired)},
       kStaticDeleted},
      {"a page short after the kernel trees: the oldest log goes",
       kRequired - kStaticBytes - kKernelBytes - kPage,
       {kStartLine, kCleanupLine, kSuccessLine},
       {"Clearing unused static files", "Clearing unused kernel modules",
        "Clearing logs files", "Enough space created after clearing old logs",
        "FreeSpace: " + Num(kRequired + kMiB - kPage),
        "Required: " + Num(kRequired)},
       SortedPaths({kStaticDeleted, kKernelDeleted, kOldestLogDeleted})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Result result = RunOrFail(Device(c.freeBytes));
    EXPECT_EQ(result.rootFreeBefore, c.freeBytes);
    EXPECT_THAT(result.SyslogTexts(), ElementsAreArray(c.syslog));
    EXPECT_THAT(result.out, StartsWith(Lines(c.cleanupOut) + kReaderFirstLine));
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.deleted,
              SortedPaths({c.cleanupDeleted, {kContainer, kFeeder}}));
    ASSERT_NE(result.After("/tmp/ramdisk/kernel_image"), nullptr);
    EXPECT_EQ(result.After(kMarker), nullptr);
    ExpectHandOffDeleting(result);
  }
}

TEST_F(SpacePreparationTest, CleanupThatCannotMakeRoomEndsTheRun) {
  // Every stage runs and the space is still one page short.
  const sim::Scenario scenario = Device(kRequired - kAllBytes - kPage);
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(result.SyslogTexts(),
              ElementsAre(kStartLine, kCleanupLine, kCleanupFailedLine));
  // The plan's four stage headers, then nothing: the container reader was
  // never started.
  EXPECT_EQ(result.out, Lines({"Clearing unused static files",
                               "Clearing unused kernel modules",
                               "Clearing logs files", "Clearing extra files"}));
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 0);
  // What the cleanup deleted stays deleted; the container is untouched.
  EXPECT_EQ(result.deleted, SortedPaths({kStaticDeleted,
                                         kKernelDeleted,
                                         kLogsDeleted,
                                         kExtraDeleted,
                                         {kFeeder}}));
  EXPECT_FALSE(result.WasChanged(kContainer));
  EXPECT_TRUE(result.WasCreated(kMarker));
  EXPECT_TRUE(result.WasCreated(kWaitMarker));
  EXPECT_EQ(result.ramDiskSize, scenario.ramDiskSize);
  EXPECT_EQ(result.After("/tmp/fs-validator"), nullptr);
  ExpectHandOffDeleting(result);
}

TEST_F(SpacePreparationTest, ASignalStopsTheCleanupBeforeItsNextDeletion) {
  // The device's rm signals the runner the first time it is run, at the
  // first command of the first stage; every stage would run otherwise.
  sim::Scenario scenario = Device(kRequired - kAllBytes - kPage);
  scenario.files.push_back(
      sim::File("/usr/sbin/rm",
                "#!/bin/sh\n"
                "if [ ! -e /tmp/signalled ]; then\n"
                "  touch /tmp/signalled\n"
                "  kill -TERM $(cut -d' ' -f4 /proc/$PPID/stat)\n"
                "fi\n"
                "exec /bin/busybox rm \"$@\"\n",
                0755));
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(result.SyslogTexts(),
              ElementsAre(kStartLine, kCleanupLine,
                          "3 Upgrade interrupted by signal 15\n"));
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, Lines({"Clearing unused static files"}));
  // Nothing after the interrupted command was deleted.
  for (const char* kept :
       {"/tmp/file-copy", "/usr/bin/rsync", "/var/log/messages.1.gz",
        "/lib/modules/2.6.35.3/kernel/fs.ko"}) {
    EXPECT_FALSE(result.WasDeleted(kept)) << kept;
  }
  EXPECT_FALSE(result.WasChanged(kContainer));
  ExpectHandOffDeleting(result);
}

TEST_F(SpacePreparationTest, ARefilledLogDirectoryCannotKeepTheCleanupGoing) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root on the host can run a process of another user";
  }
  // "/home/logs" is user 1000's, whose program adds a new archive for
  // every one the cleanup deletes, until the run hands off (the feeder is
  // deleted). No stage can free enough, so the stage must end on its own.
  sim::Scenario scenario = Device(kRequired - kAllBytes - 4 * kMiB);
  scenario.files.push_back(OtherUsers(sim::Directory("/home/logs", 0755)));
  for (const char* name : {"log-00001.txt.gz", "log-00002.txt.gz"}) {
    scenario.files.push_back(
        OtherUsers(sim::SizedFile(std::string("/home/logs/") + name, kMiB)));
  }
  // Shell built-ins only, so that it keeps ahead of the cleanup.
  scenario.files.push_back(
      sim::File("/opt/refill",
                "#!/bin/sh\n"
                "n=100\n"
                "while [ -e /opt/wdfeeder ]; do\n"
                "  set -- /home/logs/log-*.txt.gz\n"
                "  if [ $# -lt 3 ]; then\n"
                "    n=$((n + 1)); [ $n -le 999 ] || n=100\n"
                "    : > /home/logs/log-00$n.txt.gz\n"
                "  fi\n"
                "done\n",
                0755));
  scenario.background.push_back({{"/opt/refill"}, 1000});
  scenario.timeLimitSeconds = 25;
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(result.SyslogTexts(),
              ElementsAre(kStartLine, kCleanupLine, kCleanupFailedLine));
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_FALSE(result.WasChanged(kContainer));
  EXPECT_FALSE(result.feederAlive);
  EXPECT_THAT(result.watchdogCalls, ElementsAre("/dev/watchdog -T 5"));
}

}  // namespace
}  // namespace vemo
