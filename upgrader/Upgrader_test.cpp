// End-to-end tests of the upgrade run: the real upgrader binary on a
// simulated device, one fresh device per run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sim/Simulator.h"
#include "testing/ContainerBuilder.h"
#include "testing/RunTesting.h"
#include "testing/SimTesting.h"
#include "upgrader/RunnerTexts.h"

namespace vemo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using test::AsString;
using test::DeviceWith;
using test::ExpectHandOffDeleting;
using test::kFeeder;
using test::kMarker;
using test::kStartLine;
using test::kSuccessLine;
using test::kWaitMarker;
using test::kWatchdogCall;
using test::PackContainer;
using test::RunnerErrorText;
using test::RunOrFail;

const char kNotFoundLine[] = "3 Unable to locate upgrade file\n";

// Checks that it was given the kernel image and the database, both present
// and non-empty, and says so on standard output.
const char kGoodValidator[] =
    "#!/bin/sh\n"
    "[ \"$1\" = /tmp/ramdisk/kernel_image ] || exit 3\n"
    "[ \"$2\" = /tmp/ramdisk/filesystem.db ] || exit 4\n"
    "[ -s \"$1\" ] && [ -s \"$2\" ] || exit 5\n"
    "echo \"validated $1 $2\"\n";
const char kKernel[] = "kernel image bytes";
const char kDatabase[] = "file-system database bytes";

// The run's container with the validator given; `count` keeps only the
// first inner files.
std::string Container(const std::string& validator = kGoodValidator,
                      std::size_t count = 5) {
  return PackContainer(validator, kKernel, kDatabase, count);
}

std::string CorruptContainer() {
  test::ContainerBytes bytes =
      test::ContainerBuilder({"a", "b", "c", "d", "e"}).Build();
  test::FlipByte(&bytes, 10);  // inside the digested container header
  return AsString(bytes);
}

// The ends before the RAM disk is rebuilt: both markers, container as it was.
void ExpectFailedEnd(const sim::Result& result) {
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(result.WasCreated(kMarker));
  EXPECT_TRUE(result.WasCreated(kWaitMarker));
  ExpectHandOffDeleting(result);
}

void ExpectInstalled(const sim::Result& result, const std::string& container,
                     const std::string& validator) {
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(result.WasDeleted(container));
  // The RAM disk was replaced, not mounted over: one 45 MiB tmpfs.
  ASSERT_EQ(result.ramDiskMounts.size(), 1u);
  EXPECT_EQ(result.ramDiskMounts[0].fstype, "tmpfs");
  EXPECT_EQ(result.ramDiskSize, 45ull << 20);
  // Root's alone from its mount on: nobody else can plant into it.
  ASSERT_NE(result.After("/tmp/ramdisk"), nullptr);
  EXPECT_EQ(result.After("/tmp/ramdisk")->mode, 0755u);
  const sim::TreeEntry* installed = result.After("/tmp/ramdisk/fs-validator");
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed->size, validator.size());
  EXPECT_EQ(installed->mode, 0755u);
  ASSERT_NE(result.After("/tmp/ramdisk/kernel_image"), nullptr);
  EXPECT_EQ(result.After("/tmp/ramdisk/kernel_image")->size,
            sizeof(kKernel) - 1);
  ASSERT_NE(result.After("/tmp/ramdisk/filesystem.db"), nullptr);
  EXPECT_EQ(result.After("/tmp/ramdisk/filesystem.db")->size,
            sizeof(kDatabase) - 1);
  // The wait marker went with the old RAM disk; nothing is left in /tmp.
  EXPECT_EQ(result.After(kWaitMarker), nullptr);
  for (const char* moved :
       {"/tmp/fs-validator", "/tmp/kernel_image", "/tmp/filesystem.db"}) {
    EXPECT_EQ(result.After(moved), nullptr) << moved;
  }
  ExpectHandOffDeleting(result);
}

class UpgraderTest : public ::testing::Test {
 protected:
  void SetUp() override { VEMO_REQUIRE_SIMULATOR(); }
};

TEST_F(UpgraderTest, NoArgumentWritesNothingAndKillsNothing) {
  for (const std::string name : {"upgrader", "/usr/sbin/upgrader"}) {
    sim::Scenario scenario = DeviceWith(Container());
    scenario.argv = {name};
    sim::Result result = RunOrFail(scenario);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_THAT(
        result.SyslogTexts(),
        ElementsAre(kStartLine, "3 " + name + ": No watchdog provided\n"));
    // Tagged with the program's name, on every C library, as user messages.
    for (const sim::SyslogLine& line : result.syslog) {
      EXPECT_EQ(line.ident, "upgrader");
      EXPECT_EQ(line.facility, 1);
    }
    EXPECT_THAT(result.created, IsEmpty());
    EXPECT_THAT(result.deleted, IsEmpty());
    EXPECT_EQ(result.sigintCount, 0);
    EXPECT_FALSE(result.feederStarted);
    EXPECT_TRUE(result.serviceManagerAlive);
    EXPECT_THAT(result.watchdogCalls, ElementsAre(kWatchdogCall));
  }
}

// The host build without the simulator's mark in its environment: one line
// on standard error and exit 2, before it touches anything. The device
// build has no such check and installs as ever.
TEST_F(UpgraderTest, HostBuildRefusesWithoutTheSimulatedDeviceMark) {
  sim::Scenario scenario = DeviceWith(Container());
  scenario.simulatedDeviceMark = false;
  sim::Result result = RunOrFail(scenario);
  if (!test::DeviceBuildDir().empty()) {
    EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
    ExpectInstalled(result, test::kContainer, kGoodValidator);
    return;
  }
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.err, upgrader::kHostBuildRefusal);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.syslog, IsEmpty());
  EXPECT_THAT(result.created, IsEmpty());
  EXPECT_THAT(result.changed, IsEmpty());
  EXPECT_THAT(result.deleted, IsEmpty());
  EXPECT_FALSE(result.feederStarted);
  EXPECT_EQ(result.sigintCount, 0);
  EXPECT_THAT(result.watchdogCalls, IsEmpty());
  EXPECT_THAT(result.stillRunning, IsEmpty());
}

TEST_F(UpgraderTest, NoContainer) {
  sim::Scenario scenario;
  scenario.files.push_back(sim::File("/tmp/ramdisk/other-file", "x"));
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kNotFoundLine));
  ExpectFailedEnd(result);
}

TEST_F(UpgraderTest, MissingRamDisk) {
  sim::Scenario scenario;
  scenario.ramDisk = sim::Scenario::RamDisk::kMissing;
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kNotFoundLine));
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(result.WasCreated(kMarker));
  EXPECT_EQ(result.After(kWaitMarker), nullptr);
  ExpectHandOffDeleting(result);
}

TEST_F(UpgraderTest, ContainerNotValid) {
  struct Case {
    const char* what;
    sim::PlantedFile entry;
    std::string log;
  };
  const std::string kNotRegularLine =
      "3 Unable to parse file: Couldn't open file /tmp/ramdisk//udfirmware: "
      "error: " +
      RunnerErrorText(EPERM) + "\n";
  const Case cases[] = {
      {"corrupt header",
       sim::File("/tmp/ramdisk/udfirmware", CorruptContainer()),
       "3 Unable to parse file: Unable to parse header\n"},
      {"empty file", sim::File("/tmp/ramdisk/udfirmware", ""),
       "3 Unable to parse file: Unable to read header bytes\n"},
      // Root's own FIFO is taken, but only a regular file is opened: a
      // FIFO would block the run with the watchdog fed.
      {"fifo", sim::Fifo("/tmp/ramdisk/udfirmware"), kNotRegularLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Scenario scenario;
    scenario.files.push_back(c.entry);
    sim::Result result = RunOrFail(scenario);
    EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, c.log));
    ExpectFailedEnd(result);
    EXPECT_FALSE(result.WasDeleted("/tmp/ramdisk/udfirmware"));
    EXPECT_FALSE(result.WasChanged("/tmp/ramdisk/udfirmware"));
  }
}

TEST_F(UpgraderTest, ExtractionFailedStopsAtTheFirstFailure) {
  struct Case {
    const char* what;
    std::size_t innerFiles;
    std::vector<sim::PlantedFile> extra;
    std::string log;
  };
  // What was extracted before the failure is removed again, so no case
  // leaves a file of its own in "/tmp".
  const Case cases[] = {
      {"no inner file 3", 3, {}, "7 Unable to extract files: Invalid offset\n"},
      {"no inner file 4", 4, {}, "7 Unable to extract files: Invalid offset\n"},
      {"kernel image target is a directory",
       5,
       {sim::Directory("/tmp/kernel_image")},
       "7 Unable to extract files: Couldn't open extraction file "
       "/tmp/kernel_image: error: Operation not permitted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Scenario scenario =
        DeviceWith(Container(kGoodValidator, c.innerFiles));
    for (const sim::PlantedFile& file : c.extra) scenario.files.push_back(file);
    sim::Result result = RunOrFail(scenario);
    EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, c.log));
    ExpectFailedEnd(result);
    EXPECT_FALSE(result.WasDeleted("/tmp/ramdisk/udfirmware"));
    std::vector<std::string> created;
    for (const std::string& path : result.created) {
      if (path.rfind("/tmp/", 0) == 0 && path.rfind("/tmp/ramdisk/", 0) != 0) {
        created.push_back(path);
      }
    }
    EXPECT_THAT(created, IsEmpty());
    // The RAM disk was not touched: still the scenario's own tmpfs.
    EXPECT_EQ(result.ramDiskSize, scenario.ramDiskSize);
  }
}

TEST_F(UpgraderTest, CompletedWithValidatorSuccess) {
  sim::Result result = RunOrFail(DeviceWith(Container()));
  EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
  ExpectInstalled(result, "/tmp/ramdisk/udfirmware", kGoodValidator);
  EXPECT_EQ(result.After(kMarker), nullptr);
  EXPECT_THAT(result.out, HasSubstr("validated /tmp/ramdisk/kernel_image "
                                    "/tmp/ramdisk/filesystem.db\n"));
}

TEST_F(UpgraderTest, CompletedWithValidatorFailure) {
  struct Case {
    const char* validator;
    const char* log;
  };
  const Case cases[] = {
      {"#!/bin/sh\nexit 1\n", "3 Firmware validation failed with status 1\n"},
      {"#!/bin/sh\nexit 42\n", "3 Firmware validation failed with status 42\n"},
      {"#!/bin/sh\nkill -9 $$\n",
       "3 Firmware validation failed with status 137\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.validator);
    sim::Result result = RunOrFail(DeviceWith(Container(c.validator)));
    EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, c.log));
    ExpectInstalled(result, "/tmp/ramdisk/udfirmware", c.validator);
    EXPECT_TRUE(result.WasCreated(kMarker));
  }
}

TEST_F(UpgraderTest, FirstEntryThatReaddirReturnsIsTaken) {
  // One valid and one corrupt container, created in both orders; which one
  // the directory returns first is seen from inside the device.
  for (bool validFirst : {true, false}) {
    SCOPED_TRACE(validFirst ? "valid created first" : "corrupt created first");
    sim::Scenario scenario;
    sim::PlantedFile valid = sim::File("/tmp/ramdisk/udvalid", Container());
    sim::PlantedFile corrupt =
        sim::File("/tmp/ramdisk/udcorrupt", CorruptContainer());
    scenario.files = validFirst ? std::vector<sim::PlantedFile>{valid, corrupt}
                                : std::vector<sim::PlantedFile>{corrupt, valid};
    sim::Result result = RunOrFail(scenario);
    ASSERT_EQ(result.ramDiskOrder.size(), 2u);
    if (result.ramDiskOrder[0] == "udvalid") {
      EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
      EXPECT_EQ(result.exitStatus, 1);
    } else {
      EXPECT_THAT(
          result.SyslogTexts(),
          ElementsAre(kStartLine,
                      "3 Unable to parse file: Unable to parse header\n"));
      EXPECT_EQ(result.exitStatus, 0);
    }
  }
}

TEST_F(UpgraderTest, OnlyNamesBeginningWithLowerCaseUdAreTaken) {
  struct Case {
    const char* name;
    bool taken;
  };
  const Case cases[] = {
      {"ud", true},          {"udX", true}, {"UDfirmware", false},
      {"Udfirmware", false}, {"u", false},  {"xudfirmware", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Result result = RunOrFail(DeviceWith(Container(), c.name));
    EXPECT_THAT(
        result.SyslogTexts(),
        ElementsAre(kStartLine, c.taken ? kSuccessLine : kNotFoundLine));
    EXPECT_EQ(result.exitStatus, c.taken ? 1 : 0);
  }
}

TEST_F(UpgraderTest, LongContainerNameIsUsedInFull) {
  // A path cut to a fixed buffer would name a file that does not exist.
  const std::string name = "ud-" + std::string(45, 'n') + ".bin";
  sim::Result result = RunOrFail(DeviceWith(Container(), name));
  EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
  ExpectInstalled(result, "/tmp/ramdisk/" + name, kGoodValidator);
}

TEST_F(UpgraderTest, EmptyArgumentStartsAndKillsNothing) {
  sim::Scenario scenario = DeviceWith(Container());
  scenario.argv = {"upgrader", ""};
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_FALSE(result.feederStarted);
  EXPECT_TRUE(result.serviceManagerAlive);
  EXPECT_EQ(result.sigintCount, 1);
  EXPECT_THAT(result.watchdogCalls, ElementsAre(kWatchdogCall));
}

TEST_F(UpgraderTest, ShortArgumentsAreKilledByTheirProcessAlone) {
  // Five characters or fewer leave no name to kill by; the feeder the run
  // started is killed all the same, and its file deleted.
  for (const char* feeder : {"/feed", "/fd"}) {
    SCOPED_TRACE(feeder);
    sim::Scenario scenario;
    scenario.argv = {"upgrader", feeder};
    sim::Result result = RunOrFail(scenario);
    EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kNotFoundLine));
    EXPECT_TRUE(result.feederStarted);
    ExpectHandOffDeleting(result, feeder);
  }
}

TEST_F(UpgraderTest, ExtraArgumentsAreIgnored) {
  sim::Scenario scenario = DeviceWith(Container());
  scenario.files.push_back(sim::File("/opt/second", "not a feeder"));
  scenario.argv = {"upgrader", kFeeder, "/opt/second", "third"};
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
  ExpectInstalled(result, "/tmp/ramdisk/udfirmware", kGoodValidator);
  EXPECT_FALSE(result.WasDeleted("/opt/second"));
}

TEST_F(UpgraderTest, KillPatternIsMatchedLiterally) {
  // Read as regular expressions, these patterns would also match the
  // service manager (or every process); taken literally they match only the
  // feeder, which runs under the name its path ends in.
  for (const char* feeder : {"/tmp/s.rvice-manager", "/tmp/.*", "/tmp/^s|x",
                             "/tmp/(serv)+", "/tmp/-9"}) {
    SCOPED_TRACE(feeder);
    sim::Scenario scenario;
    scenario.argv = {"upgrader", feeder};
    sim::Result result = RunOrFail(scenario);
    EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kNotFoundLine));
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);
    ExpectHandOffDeleting(result, feeder);
  }
}

TEST_F(UpgraderTest, FeederThatCannotStartDoesNotStopTheRun) {
  for (auto feeder : {sim::Scenario::Feeder::kMissing,
                      sim::Scenario::Feeder::kNotExecutable}) {
    SCOPED_TRACE(feeder == sim::Scenario::Feeder::kMissing ? "missing"
                                                           : "not executable");
    sim::Scenario scenario = DeviceWith(Container());
    scenario.feeder = feeder;
    sim::Result result = RunOrFail(scenario);
    EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_FALSE(result.feederStarted);
    EXPECT_EQ(result.After(kFeeder), nullptr);
    EXPECT_THAT(result.watchdogCalls, ElementsAre(kWatchdogCall));
  }
}

}  // namespace
}  // namespace vemo
