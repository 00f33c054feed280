// Runs in which the device works against the runner: another user racing
// for the new RAM disk, processes whose names resemble the feeder's, signals
// and a reader of standard output that went away, closed standard
// descriptors, container names and sizes chosen to mislead, and a container
// reached under the name of an extraction target. Every run must still end
// through the hand-off, touching nothing but the upgrade.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "sim/Simulator.h"
#include "testing/RunTesting.h"
#include "testing/SimTesting.h"
#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/HeaderEncoding.h"

namespace vemo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

using test::AsString;
using test::DeviceWith;
using test::ExpectHandOff;
using test::ExpectHandOffDeleting;
using test::kContainer;
using test::kMarker;
using test::kStartLine;
using test::kSuccessLine;
using test::OtherUsers;
using test::PackContainer;
using test::RunnerErrorText;
using test::RunOrFail;
using test::SkippedLine;

const char kPassingValidator[] = "#!/bin/sh\nexit 0\n";
const char kNotFoundLine[] = "3 Unable to locate upgrade file\n";

// The runner's pid, for a script that the runner started through the shell.
const char kRunnerPid[] = "r=$(cut -d' ' -f4 /proc/$PPID/stat)\n";

std::string Container(const std::string& validator = kPassingValidator) {
  return PackContainer(validator, "kernel image", "database");
}

// A program that waits forever, without a child, under the name its path
// ends in: the shell reads from a FIFO nobody writes to.
std::vector<sim::PlantedFile> Sleeper(const std::string& path) {
  return {sim::Fifo(path + ".fifo", 0666),
          sim::File(path, "#!/bin/sh\nread x <> " + path + ".fifo\n", 0755)};
}

void Plant(sim::Scenario* scenario,
           const std::vector<sim::PlantedFile>& files) {
  scenario->files.insert(scenario->files.end(), files.begin(), files.end());
}

void ExpectExitStatus(const sim::Result& result, int status) {
  ASSERT_TRUE(result.exited) << "ended by signal " << result.termSignal;
  EXPECT_EQ(result.exitStatus, status);
}

class HostileRunsTest : public ::testing::Test {
 protected:
  void SetUp() override { VEMO_REQUIRE_SIMULATOR(); }
};

TEST_F(HostileRunsTest, AnotherUserCannotPlantIntoTheNewRamDisk) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root on the host can run a process of another user";
  }
  // Until told to stop, another user tries to make directories where the
  // run moves its three files; a directory there would take the validator
  // in and let its owner swap it for a program of their own. The validator
  // stops it and waits until it is gone, so nothing of it outlives the run.
  const char kAttacker[] =
      "#!/bin/sh\n"
      "while [ ! -e /tmp/stop-attack ]; do\n"
      "  mkdir /tmp/ramdisk/fs-validator /tmp/ramdisk/kernel_image \\\n"
      "    /tmp/ramdisk/filesystem.db 2>/dev/null\n"
      "done\n";
  const char kValidator[] =
      "#!/bin/sh\n"
      "touch /tmp/stop-attack\n"
      "while pkill -0 -x attacker; do :; done\n"
      "[ -f \"$1\" ] && [ -f \"$2\" ] || exit 3\n";
  sim::Scenario scenario = DeviceWith(Container(kValidator));
  scenario.files.push_back(sim::File("/opt/attacker", kAttacker, 0755));
  scenario.background.push_back({{"/opt/attacker"}, 1000});
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
  ExpectExitStatus(result, 1);
  ExpectHandOffDeleting(result);
  for (const char* installed :
       {"/tmp/ramdisk/fs-validator", "/tmp/ramdisk/kernel_image",
        "/tmp/ramdisk/filesystem.db"}) {
    const sim::TreeEntry* entry = result.After(installed);
    ASSERT_NE(entry, nullptr) << installed;
    EXPECT_EQ(entry->kind, sim::TreeEntry::Kind::kFile) << installed;
    EXPECT_EQ(entry->uid, 0u) << installed;
  }
}

// Each row names the feeder and the other programs of the device that run
// alongside it; the hand-off must end the feeder, and only the feeder.
struct FeederRow {
  const char* what;
  std::string feeder;                    // the run's argument
  std::vector<std::string> others;       // device programs left alone
  std::vector<std::string> othersNames;  // their process names
};

TEST_F(HostileRunsTest, TheFeederIsKilledExactly) {
  const FeederRow rows[] = {
      {"names that contain the feeder's",
       "/opt/wdfeeder",
       {"/opt/wdfeeder2", "/usr/bin/xwdfeeder"},
       {"wdfeeder2", "xwdfeeder"}},
      {"the runner's own name", "/tmp/upgrader", {}, {}},
      {"a one-letter name", "/opt/r", {"/opt/rr", "/usr/bin/ar"}, {"ar", "rr"}},
      {"a name past the kernel's 15 characters",
       "/opt/abcdefghijklmnopqrst",
       {"/usr/bin/abcdefghijklmno"},
       {"abcdefghijklmno"}},
      {"a deeper directory",
       "/opt/feeders/wdfeeder",
       {"/usr/bin/wdfeeder"},
       {"wdfeeder"}},
  };
  for (const FeederRow& row : rows) {
    SCOPED_TRACE(row.what);
    sim::Scenario scenario;
    scenario.argv = {"upgrader", row.feeder};
    for (const std::string& other : row.others) {
      Plant(&scenario, Sleeper(other));
      scenario.background.push_back({{other}, 0});
    }
    sim::Result result = RunOrFail(scenario);
    EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kNotFoundLine));
    ExpectExitStatus(result, 0);
    EXPECT_TRUE(result.feederStarted);
    EXPECT_FALSE(result.feederAlive);
    EXPECT_TRUE(result.serviceManagerAlive);
    EXPECT_THAT(result.watchdogCalls, ElementsAre("/dev/watchdog -T 5"));
    std::vector<std::string> running = result.stillRunning;
    std::sort(running.begin(), running.end());
    EXPECT_THAT(running, ElementsAreArray(row.othersNames));
  }
}

TEST_F(HostileRunsTest, AFeederThatForkedUnderItsOwnNameEndsWhole) {
  sim::Scenario scenario;
  scenario.feeder = sim::Scenario::Feeder::kMissing;
  scenario.files.push_back(sim::Fifo("/tmp/wd.fifo", 0666));
  scenario.files.push_back(sim::File("/opt/wdfeeder",
                                     "#!/bin/sh\n"
                                     "( read x <> /tmp/wd.fifo ) &\n"
                                     "read y <> /tmp/wd.fifo\n",
                                     0755));
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kNotFoundLine));
  ExpectExitStatus(result, 0);
  EXPECT_THAT(result.stillRunning, IsEmpty());
  EXPECT_THAT(result.watchdogCalls, ElementsAre("/dev/watchdog -T 5"));
}

TEST_F(HostileRunsTest, TheFeedersChildrenEndWithItWhateverTheirNames) {
  // The feeder starts programs that pkill's exact name cannot find: one
  // under another name, one of its own name from another directory, one
  // whose name holds a newline, and one of 200 characters.
  const std::string kLong = "/opt/" + std::string(200, 'w');
  const std::string kPrograms[] = {"/opt/renamed", "/usr/lib/wd/wdfeeder",
                                   "/opt/wd\nfeeder", kLong};
  sim::Scenario scenario;
  scenario.feeder = sim::Scenario::Feeder::kMissing;
  std::string feeder = "#!/bin/sh\n";
  for (const std::string& program : kPrograms) {
    Plant(&scenario, Sleeper(program));
    feeder += "'" + program + "' &\n";
  }
  scenario.files.push_back(sim::Fifo("/tmp/wd.fifo", 0666));
  scenario.files.push_back(
      sim::File("/opt/wdfeeder", feeder + "read y <> /tmp/wd.fifo\n", 0755));
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kNotFoundLine));
  ExpectExitStatus(result, 0);
  EXPECT_THAT(result.stillRunning, IsEmpty());
  EXPECT_THAT(result.watchdogCalls, ElementsAre("/dev/watchdog -T 5"));
}

TEST_F(HostileRunsTest, ARunnerKilledOutrightTakesTheFeederWithIt) {
  // The validator kills the runner with SIGKILL: no hand-off can run, and
  // the feeder must not go on feeding the watchdog.
  sim::Scenario scenario = DeviceWith(
      Container(std::string("#!/bin/sh\n") + kRunnerPid + "kill -9 $r\n"));
  sim::Result result = RunOrFail(scenario);
  ASSERT_FALSE(result.exited);
  EXPECT_EQ(result.termSignal, SIGKILL);
  EXPECT_TRUE(result.feederStarted);
  EXPECT_FALSE(result.feederAlive);
  // The validator and its shell may still be on their way out; nothing of
  // the feeder may be left.
  EXPECT_THAT(result.stillRunning, Not(Contains("wdfeeder")));
  EXPECT_THAT(result.watchdogCalls, IsEmpty());
}

TEST_F(HostileRunsTest, SignalsEndTheRunThroughTheHandOff) {
  // The validator signals the runner, then would keep it waiting for half
  // a minute; the run must end at once, the validator with it.
  // Every signal that would end the run by its default action and can be
  // caught; 40 is a real-time signal under either C library. qemu gives
  // the emulated device build real-time signals under numbers of its own,
  // so there the line names some real-time signal.
  const bool emulated = !test::DeviceBuildDir().empty();
  for (int sig :
       {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
        SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT, 40}) {
    SCOPED_TRACE(sig);
    sim::Scenario scenario = DeviceWith(
        Container(std::string("#!/bin/sh\n") + kRunnerPid + "kill -" +
                  std::to_string(sig) + " $r\nsleep 30\n"));
    scenario.timeLimitSeconds = 20;
    sim::Result result = RunOrFail(scenario);
    const std::string line = "3 Upgrade interrupted by signal ";
    if (sig >= 34 && emulated) {
      EXPECT_THAT(result.SyslogTexts(),
                  ElementsAre(kStartLine, ::testing::MatchesRegex(
                                              line + "(3[4-9]|[4-6][0-9])\n")));
    } else {
      EXPECT_THAT(result.SyslogTexts(),
                  ElementsAre(kStartLine, line + std::to_string(sig) + "\n"));
    }
    ExpectExitStatus(result, 0);
    EXPECT_NE(result.After(kMarker), nullptr);
    ExpectHandOffDeleting(result);
  }
}

TEST_F(HostileRunsTest, WhatTheParentLeftCannotEndTheRun) {
  // An alarm that would go off while the validator runs, and the
  // interrupting signals blocked, as a careless parent might leave them.
  sim::Scenario alarmed = DeviceWith(Container("#!/bin/sh\nsleep 3\n"));
  alarmed.alarmSeconds = 2;
  sim::Result result = RunOrFail(alarmed);
  EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
  ExpectExitStatus(result, 1);
  ExpectHandOffDeleting(result);

  sim::Scenario blocked = DeviceWith(Container(
      std::string("#!/bin/sh\n") + kRunnerPid + "kill -TERM $r\nsleep 30\n"));
  blocked.blockedSignals = {SIGTERM, SIGHUP, SIGINT, SIGUSR1};
  blocked.timeLimitSeconds = 20;
  result = RunOrFail(blocked);
  EXPECT_THAT(result.SyslogTexts(),
              ElementsAre(kStartLine, "3 Upgrade interrupted by signal 15\n"));
  ExpectExitStatus(result, 0);
  ExpectHandOffDeleting(result);
}

TEST_F(HostileRunsTest, ASignalAfterThePassingValidatorChangesNothing) {
  // The device's rm signals the runner as it removes the marker.
  sim::Scenario scenario = DeviceWith(Container());
  scenario.files.push_back(
      sim::File("/usr/sbin/rm",
                std::string("#!/bin/sh\n") + kRunnerPid +
                    "kill -TERM $r\nexec /bin/busybox rm \"$@\"\n",
                0755));
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
  ExpectExitStatus(result, 1);
  EXPECT_EQ(result.After(kMarker), nullptr);
  ExpectHandOffDeleting(result);
}

TEST_F(HostileRunsTest, AReaderOfStandardOutputThatWentAway) {
  sim::Scenario scenario = DeviceWith(Container());
  scenario.stdoutTo = sim::Scenario::Stdout::kBrokenPipe;
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
  ExpectExitStatus(result, 1);
  ExpectHandOffDeleting(result);
}

TEST_F(HostileRunsTest, ClosedStandardDescriptors) {
  // With descriptor 1 closed, the log's socket would become standard
  // output, and the progress lines would go into the system log.
  const std::vector<int> rows[] = {{1}, {0, 1, 2}};
  for (const std::vector<int>& closed : rows) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    sim::Scenario scenario = DeviceWith(Container());
    scenario.closedDescriptors = closed;
    sim::Result result = RunOrFail(scenario);
    EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
    ExpectExitStatus(result, 1);
    ExpectHandOffDeleting(result);
  }
}

TEST_F(HostileRunsTest, ControlCharactersInNamesAreEscapedInTheLog) {
  // A name that would end one message and start a second one, on a FIFO
  // of root's (taken, then refused by the reader) and on a directory
  // (skipped).
  sim::Scenario scenario;
  scenario.files.push_back(
      sim::Fifo("/tmp/ramdisk/ud\n7 Successfully upgraded firmware"));
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(result.SyslogTexts(),
              ElementsAre(kStartLine,
                          "3 Unable to parse file: Couldn't open file "
                          "/tmp/ramdisk//ud\\0127 Successfully upgraded "
                          "firmware: error: " +
                              RunnerErrorText(EPERM) + "\n"));
  ExpectExitStatus(result, 0);
  ExpectHandOffDeleting(result);

  sim::Scenario directory;
  directory.files.push_back(sim::Directory("/tmp/ramdisk/ud\r7 x"));
  result = RunOrFail(directory);
  EXPECT_THAT(result.SyslogTexts(),
              ElementsAre(kStartLine,
                          "3 Skipping upgrade file not owned by root alone: "
                          "/tmp/ramdisk//ud\\0157 x\n",
                          kNotFoundLine));

  // The program's name, in the text and in the tag of every line.
  sim::Scenario unnamed;
  unnamed.argv = {"/usr/sbin/upgr\nader\r\x1b"};
  result = RunOrFail(unnamed);
  EXPECT_THAT(result.SyslogTexts(),
              ElementsAre(kStartLine,
                          "3 /usr/sbin/upgr\\012ader\\015\\033: No watchdog "
                          "provided\n"));
  ASSERT_EQ(result.syslog.size(), 2u);
  for (const sim::SyslogLine& line : result.syslog) {
    EXPECT_THAT(line.ident, ::testing::StartsWith("upgr\\012ader\\015\\033"));
  }
}

TEST_F(HostileRunsTest, SizesPastTheLastOffsetEndThroughTheHandOff) {
  // An inner file claiming 4,294,967,295 bytes: its payload would end past
  // the last offset the reader can hold.
  test::ContainerBytes bytes(2 * upgradeFile::layout::kHeaderSize);
  upgradeFile::EncodeContainerHeader({}, 10, bytes.data());
  upgradeFile::EncodeInnerHeader(
      {}, 0xFFFFFFFFu, bytes.data() + upgradeFile::layout::kHeaderSize);
  sim::Result result = RunOrFail(DeviceWith(AsString(bytes)));
  EXPECT_THAT(result.SyslogTexts(),
              ElementsAre(kStartLine,
                          "3 Unable to parse file: Unable to read inner file "
                          "header\n"));
  ExpectExitStatus(result, 0);
  EXPECT_FALSE(result.WasChanged(kContainer));
  ExpectHandOffDeleting(result);
}

TEST_F(HostileRunsTest, TheContainerIsNeverItsOwnExtractionTarget) {
  // The RAM disk's entry leads to the file the validator is extracted to;
  // writing there would first empty the container being read. A link is
  // not root's own entry, so it is not even taken.
  sim::Scenario scenario;
  scenario.files.push_back(sim::File("/tmp/fs-validator", Container()));
  scenario.files.push_back(
      sim::Symlink("/tmp/ramdisk/udfirmware", "/tmp/fs-validator"));
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(
      result.SyslogTexts(),
      ElementsAre(kStartLine, SkippedLine("udfirmware"), kNotFoundLine));
  ExpectExitStatus(result, 0);
  EXPECT_FALSE(result.WasChanged("/tmp/fs-validator"));
  ExpectHandOffDeleting(result);
}

TEST_F(HostileRunsTest, OnlyRootsOwnContainerIsTaken) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root on the host can run a process of another user";
  }
  // The device's RAM disk as fstab's "defaults" mounts it, writable by all.
  // User 1000 has planted a container of its own as a copy, a link and a
  // directory beside a FIFO, and a second name for a container of root's
  // that is not the upgrade (a kernel without hard-link protection lets
  // anyone make one), all listed before the real one; it races the run
  // with a second name for root's wait marker and further copies.
  const char kPlantRan[] = "/tmp/plant-ran";
  const std::string plant =
      Container(std::string("#!/bin/sh\ntouch ") + kPlantRan + "\n");
  const char kRacer[] =
      "#!/bin/sh\n"
      "m=/tmp/ramdisk/zel-wait-during-startup\n"
      "while [ ! -e $m ]; do :; done\n"
      "ln $m /tmp/ramdisk/udmarker 2>/dev/null\n"
      "i=0\n"
      "while [ ! -e /tmp/stop-attack ]; do\n"
      "  i=$((i+1)); cp /tmp/plant.bin /tmp/ramdisk/udrace$i 2>/dev/null\n"
      "done\n";
  const char kValidator[] =
      "#!/bin/sh\n"
      "touch /tmp/stop-attack\n"
      "while pkill -0 -x racer; do :; done\n"
      "[ \"$(cat \"$1\")\" = \"kernel image\" ] || exit 3\n";
  sim::Scenario scenario = DeviceWith(Container(kValidator));
  scenario.files.push_back(sim::Directory("/tmp/ramdisk", 01777));
  scenario.files.push_back(OtherUsers(sim::File("/tmp/plant.bin", plant)));
  const std::vector<std::string> kPlanted = {
      "/tmp/ramdisk/udcopy", "/tmp/ramdisk/udlink", "/tmp/ramdisk/udfifo",
      "/tmp/ramdisk/uddir", "/tmp/ramdisk/udhard"};
  scenario.files.push_back(OtherUsers(sim::File(kPlanted[0], plant)));
  scenario.files.push_back(
      OtherUsers(sim::Symlink(kPlanted[1], "/tmp/plant.bin")));
  scenario.files.push_back(OtherUsers(sim::Fifo(kPlanted[2], 0644)));
  scenario.files.push_back(OtherUsers(sim::Directory(kPlanted[3], 0755)));
  scenario.files.push_back(sim::File("/tmp/ramdisk/older.bin", plant));
  scenario.files.push_back(
      sim::HardLink(kPlanted[4], "/tmp/ramdisk/older.bin"));
  scenario.files.push_back(sim::File("/opt/racer", kRacer, 0755));
  scenario.background.push_back({{"/opt/racer"}, 1000});
  sim::Result result = RunOrFail(scenario);
  const std::vector<std::string> lines = result.SyslogTexts();
  ASSERT_GE(lines.size(), 2u + kPlanted.size());
  EXPECT_EQ(lines.front(), kStartLine);
  EXPECT_EQ(lines.back(), kSuccessLine);
  for (const std::string& path : kPlanted) {
    const std::string name = path.substr(std::string("/tmp/ramdisk/").size());
    EXPECT_THAT(lines, Contains(SkippedLine(name)));
  }
  // Every line between the first and the last is a skipped entry: the
  // skipped line of "ud", its end of line dropped, begins each.
  const std::string skipped = SkippedLine("ud");
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_THAT(lines[i],
                ::testing::StartsWith(skipped.substr(0, skipped.size() - 1)));
  }
  ExpectExitStatus(result, 1);
  ExpectHandOffDeleting(result);
  EXPECT_EQ(result.After(kPlantRan), nullptr);
  EXPECT_TRUE(result.WasDeleted(kContainer));
}

}  // namespace
}  // namespace vemo
