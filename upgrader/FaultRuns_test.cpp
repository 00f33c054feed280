// Fault runs of the upgrade run: the real upgrader on a simulated device
// where something goes wrong, a full "/tmp", a planted extraction target, a
// validator that dies or cannot be run, a feeder that cannot be started, and
// a container near the size of the RAM disk. Each run must end through the
// hand-off with the right exit status and log line, and the device's file
// tree must differ from the one before the run in exactly the paths that run
// is meant to change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "sim/Simulator.h"
#include "testing/Payload.h"
#include "testing/RunTesting.h"
#include "testing/SimTesting.h"

namespace vemo {
namespace {

using test::Md5Hex;
using test::Pattern;
using ::testing::ElementsAre;

using test::DeviceWith;
using test::ExpectHandOff;
using test::kContainer;
using test::kFeeder;
using test::kMarker;
using test::kMiB;
using test::kStartLine;
using test::kSuccessLine;
using test::kWaitMarker;
using test::PackContainer;
using test::RunnerErrorText;
using test::RunOrFail;

const char kValidator[] = "/tmp/fs-validator";
const char kKernelImage[] = "/tmp/kernel_image";
const char kDatabase[] = "/tmp/filesystem.db";
const char kInstalledValidator[] = "/tmp/ramdisk/fs-validator";
const char kInstalledKernelImage[] = "/tmp/ramdisk/kernel_image";
const char kInstalledDatabase[] = "/tmp/ramdisk/filesystem.db";

const char kPassingValidator[] = "#!/bin/sh\nexit 0\n";

// Bytes no shell or kernel takes for a program: a NUL first, then a fixed
// pseudo-random tail.
std::string Garbage(std::size_t size) {
  std::string bytes(1, '\0');
  std::uint32_t state = 12345;
  while (bytes.size() < size) {
    state = state * 1103515245u + 12345u;
    bytes += static_cast<char>(state >> 16);
  }
  return bytes;
}

// The run's container with the validator, the kernel image and the
// database given.
std::string Container(const std::string& validator,
                      const std::string& kernelImage = "kernel image",
                      const std::string& database = "database") {
  return PackContainer(validator, kernelImage, database);
}

// The device paths a run created, changed and deleted.
struct TreeDiff {
  std::vector<std::string> created;
  std::vector<std::string> changed;
  std::vector<std::string> deleted;
};

// A failure before the RAM disk is rebuilt: both markers are new, the
// feeder is gone, nothing extracted is left, and nothing else moved; the
// container above all is neither changed nor deleted.
TreeDiff FailedEndDiff() {
  TreeDiff diff;
  diff.created.push_back(kMarker);
  diff.created.push_back(kWaitMarker);
  diff.deleted = {kFeeder};
  return diff;
}

// A completed install: the three files lie in a new RAM disk, the container
// and the feeder are gone, and the marker remains only when the validator
// failed. The RAM disk directory keeps its mode: the new tmpfs is mounted
// with the device's 0755.
TreeDiff CompletedDiff(bool markerStays) {
  TreeDiff diff;
  diff.created = {kInstalledValidator, kInstalledKernelImage,
                  kInstalledDatabase};
  if (markerStays) diff.created.push_back(kMarker);
  diff.deleted = {kContainer, kFeeder};
  return diff;
}

void ExpectTreeDiff(const sim::Result& result, TreeDiff expected) {
  std::sort(expected.created.begin(), expected.created.end());
  std::sort(expected.changed.begin(), expected.changed.end());
  std::sort(expected.deleted.begin(), expected.deleted.end());
  EXPECT_EQ(result.created, expected.created) << "created";
  EXPECT_EQ(result.changed, expected.changed) << "changed";
  EXPECT_EQ(result.deleted, expected.deleted) << "deleted";
}

void ExpectExitStatus(const sim::Result& result, int status) {
  ASSERT_TRUE(result.exited) << "ended by signal " << result.termSignal;
  EXPECT_EQ(result.exitStatus, status);
}

class FaultRunsTest : public ::testing::Test {
 protected:
  void SetUp() override { VEMO_REQUIRE_SIMULATOR(); }
};

TEST_F(FaultRunsTest, TmpFullDuringExtraction) {
  // "/tmp" holds 256 KiB; a payload of twice that cannot be written whole,
  // while the small ones extracted before it are complete.
  const std::uint64_t kTmpSize = 256 << 10;
  const std::string large(2 * kTmpSize, 'x');
  const std::string kernelImage = "kernel image";
  struct Case {
    const char* full;  // the destination that fills "/tmp"
    std::string container;
  };
  const Case cases[] = {
      {kValidator, Container(large)},
      {kKernelImage, Container(kPassingValidator, large)},
      {kDatabase, Container(kPassingValidator, kernelImage, large)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full);
    sim::Scenario scenario = DeviceWith(c.container);
    scenario.tmpSize = kTmpSize;
    sim::Result result = RunOrFail(scenario);
    EXPECT_THAT(result.SyslogTexts(),
                ElementsAre(kStartLine,
                            std::string("7 Unable to extract files: Couldn't "
                                        "write extraction file ") +
                                c.full + ": error: No space left on device\n"));
    ExpectExitStatus(result, 0);
    ExpectHandOff(result);
    // Neither the part of the full one nor those completed before it stay
    // behind to keep "/" short of space for the next run.
    ExpectTreeDiff(result, FailedEndDiff());
  }
}

TEST_F(FaultRunsTest, AFailedExtractionLeavesRoomForTheNextRun) {
  // "/" has 26 MiB free; the kernel image fits, the database after it
  // does not. Whatever the failed run leaves on "/" is carried over into
  // the next run's device, whose container is a good one.
  sim::Scenario first =
      DeviceWith(Container(kPassingValidator, std::string(20 * kMiB, 'k'),
                           std::string(8 * kMiB, 'd')));
  first.freeBytes = 26 * kMiB;
  sim::Result result = RunOrFail(first);
  EXPECT_THAT(
      result.SyslogTexts(),
      ElementsAre(kStartLine, std::string("7 Unable to extract files: Couldn't "
                                          "write extraction file ") +
                                  kDatabase +
                                  ": error: No space left on device\n"));
  ExpectExitStatus(result, 0);
  ExpectHandOff(result);
  ExpectTreeDiff(result, FailedEndDiff());

  sim::Scenario second = DeviceWith(Container(kPassingValidator));
  second.freeBytes = 26 * kMiB;
  for (const std::string& path : result.created) {
    const sim::TreeEntry* entry = result.After(path);
    if (path.rfind("/tmp/ramdisk/", 0) != 0 && entry != nullptr &&
        entry->kind == sim::TreeEntry::Kind::kFile) {
      second.files.push_back(sim::SizedFile(path, entry->size));
    }
  }
  result = RunOrFail(second);
  EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
  ExpectExitStatus(result, 1);
  ExpectHandOff(result);
  EXPECT_EQ(result.After(kMarker), nullptr);
}

// An extraction target planted before the run; the reader must refuse it
// and leave both it and any file it leads to exactly as they were.
struct PlantedTarget {
  const char* name;
  std::vector<sim::PlantedFile> planted;
  const char* target;
  int reason;                          // errno of the refusal
  std::vector<std::string> untouched;  // planted paths that must not change
  bool needsOtherUser;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const PlantedTarget& row, std::ostream* out) { *out << row.name; }

sim::PlantedFile OtherUsersFile(const std::string& path) {
  return test::OtherUsers(sim::File(path, "belongs to user 1000\n", 0640));
}

const sim::PlantedFile kDeviceConfig =
    sim::File("/etc/device.conf", "serial=0042\n", 0600);

class PlantedTargetTest : public FaultRunsTest,
                          public ::testing::WithParamInterface<PlantedTarget> {
};

TEST_P(PlantedTargetTest, IsRefusedAndLeftAlone) {
  const PlantedTarget& c = GetParam();
  if (c.needsOtherUser && geteuid() != 0) {
    GTEST_SKIP() << "only root on the host can plant another user's file";
  }
  sim::Scenario scenario = DeviceWith(Container(kPassingValidator));
  for (const sim::PlantedFile& file : c.planted) scenario.files.push_back(file);
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(result.SyslogTexts(),
              ElementsAre(kStartLine,
                          std::string("7 Unable to extract files: Couldn't "
                                      "open extraction file ") +
                              c.target +
                              ": error: " + RunnerErrorText(c.reason) + "\n"));
  ExpectExitStatus(result, 0);
  ExpectHandOff(result);
  // What the run extracted before the refusal is removed again; the
  // refused target is not the run's own and stays.
  ExpectTreeDiff(result, FailedEndDiff());
  for (const std::string& path : c.untouched) {
    SCOPED_TRACE(path);
    const sim::TreeEntry* before = result.Before(path);
    const sim::TreeEntry* after = result.After(path);
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->hash, before->hash);
    EXPECT_EQ(after->size, before->size);
    EXPECT_EQ(after->mode, before->mode);
    EXPECT_EQ(after->uid, before->uid);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FaultRuns, PlantedTargetTest,
    ::testing::Values(
        PlantedTarget{
            "SymlinkToAnotherFile",
            {kDeviceConfig, sim::Symlink(kValidator, kDeviceConfig.path)},
            kValidator,
            ELOOP,
            {kDeviceConfig.path, kValidator},
            false},
        PlantedTarget{"FileOfAnotherUser",
                      {OtherUsersFile(kKernelImage)},
                      kKernelImage,
                      EPERM,
                      {kKernelImage},
                      true},
        PlantedTarget{
            "SecondHardLink",
            {kDeviceConfig, sim::HardLink(kDatabase, kDeviceConfig.path)},
            kDatabase,
            EPERM,
            {kDeviceConfig.path, kDatabase},
            false}),
    [](const ::testing::TestParamInfo<PlantedTarget>& row) {
      return std::string(row.param.name);
    });

TEST_F(FaultRunsTest, ValidatorThatDiesOrCannotRun) {
  // The status is what the shell reports: 128 plus the signal that killed
  // the validator, 126 for a file it cannot execute, 127 for a program (here
  // the interpreter) that is not there.
  struct Case {
    const char* what;
    std::string validator;
    int status;
  };
  const Case cases[] = {
      {"killed by SIGKILL", "#!/bin/sh\nkill -KILL $$\n", 137},
      // The shell that runs it killed instead, so no shell is left to turn
      // the signal into a status; the run reports it the shell's way. The
      // validator dies in the same builtin, before the run can look.
      {"its shell killed by SIGKILL", "#!/bin/sh\nkill -KILL $PPID $$\n", 137},
      // No core file: it would be a file the run leaves behind.
      {"killed by SIGSEGV", "#!/bin/sh\nulimit -c 0\nkill -SEGV $$\n", 139},
      {"not an executable format", Garbage(512), 126},
      {"interpreter missing", "#!/no/such/interpreter\nexit 0\n", 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Result result = RunOrFail(DeviceWith(Container(c.validator)));
    EXPECT_THAT(
        result.SyslogTexts(),
        ElementsAre(kStartLine, "3 Firmware validation failed with status " +
                                    std::to_string(c.status) + "\n"));
    ExpectExitStatus(result, 1);
    ExpectHandOff(result);
    ExpectTreeDiff(result, CompletedDiff(/*markerStays=*/true));
  }
}

TEST_F(FaultRunsTest, FeederThatCannotRun) {
  // The run cannot tell a feeder that did not start from one that did, so
  // it completes all the same; the hand-off deletes whatever file was there.
  struct Case {
    const char* what;
    sim::Scenario::Feeder feeder;
    std::vector<sim::PlantedFile> planted;
    bool feederFile;  // a file was at the feeder's path before the run
  };
  const Case cases[] = {
      {"missing", sim::Scenario::Feeder::kMissing, {}, false},
      {"not executable", sim::Scenario::Feeder::kNotExecutable, {}, true},
      {"not an executable format",
       sim::Scenario::Feeder::kMissing,
       {sim::File(kFeeder, Garbage(512), 0755)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Scenario scenario = DeviceWith(Container(kPassingValidator));
    scenario.feeder = c.feeder;
    for (const sim::PlantedFile& file : c.planted) {
      scenario.files.push_back(file);
    }
    sim::Result result = RunOrFail(scenario);
    EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
    ExpectExitStatus(result, 1);
    ExpectHandOff(result, /*feederStarted=*/false);
    TreeDiff diff = CompletedDiff(/*markerStays=*/false);
    if (!c.feederFile) diff.deleted = {kContainer};
    ExpectTreeDiff(result, diff);
  }
}

// Exits 0 only when its two arguments have the digests given.
std::string DigestValidator(const std::string& kernelImageMd5,
                            const std::string& databaseMd5) {
  return "#!/bin/sh\n"
         "k=$(md5sum \"$1\") && [ \"${k%% *}\" = " +
         kernelImageMd5 +
         " ] || exit 3\n"
         "d=$(md5sum \"$2\") && [ \"${d%% *}\" = " +
         databaseMd5 + " ] || exit 4\n";
}

TEST_F(FaultRunsTest, FortyMebibyteContainerEndToEnd) {
  // 40 MiB in all: six 128-byte headers and the payloads, the database
  // taking what the others leave. A digest is always 32 characters, so the
  // validator's size is known before the database exists.
  const std::size_t kContainerSize = 40u << 20;
  const std::string noDigest(32, '0');
  const std::string kernelImage = Pattern(24u << 20, 1);
  const std::size_t databaseSize =
      kContainerSize - 6 * 128 - 2 * std::string("inner file 0").size() -
      DigestValidator(noDigest, noDigest).size() - kernelImage.size();
  const std::string database = Pattern(databaseSize, 2);
  const std::string validator =
      DigestValidator(Md5Hex(kernelImage), Md5Hex(database));
  const std::string container = Container(validator, kernelImage, database);
  ASSERT_EQ(container.size(), kContainerSize);

  // The container fills most of a 45 MiB RAM disk, and its three files take
  // 40 MiB of "/" while they wait in "/tmp" for the new RAM disk.
  sim::Scenario scenario = DeviceWith(container);
  scenario.ramDiskSize = 45u << 20;
  scenario.rootSize = 48u << 20;
  sim::Result result = RunOrFail(scenario);
  EXPECT_THAT(result.SyslogTexts(), ElementsAre(kStartLine, kSuccessLine));
  ExpectExitStatus(result, 1);
  ExpectHandOff(result);
  ExpectTreeDiff(result, CompletedDiff(/*markerStays=*/false));
  ASSERT_EQ(result.ramDiskMounts.size(), 1u);
  EXPECT_EQ(result.ramDiskSize, 45ull << 20);
  struct Installed {
    const char* path;
    std::size_t size;
  };
  const Installed installed[] = {
      {kInstalledValidator, validator.size()},
      {kInstalledKernelImage, kernelImage.size()},
      {kInstalledDatabase, database.size()},
  };
  for (const Installed& file : installed) {
    SCOPED_TRACE(file.path);
    ASSERT_NE(result.After(file.path), nullptr);
    EXPECT_EQ(result.After(file.path)->size, file.size);
    EXPECT_EQ(result.After(file.path)->mode, 0755u);
  }
}

}  // namespace
}  // namespace vemo
