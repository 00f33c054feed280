/*
 * Checks the rehearse command from its arguments to its exit status and its reports, both the
 * readable text and the --json object. A typical test writes a container under dir_, passes its
 * path and options to Rehearse, then looks in out_ for the report or in err_ for the reason of a
 * refusal. The statuses run through all the tests: 0 for an upgrade that completed and whose
 * validator passed, 1 for one that was rehearsed but did not get that far, 2 when nothing could be
 * rehearsed. Tests that run an upgrade sit on DeviceRehearseTest or ArmValidatorTest, which need
 * the simulator; refusals and the help text sit on RehearseTest, which does not ask for it. Each
 * check reads the output of the latest Rehearse, so it has to come before the next call.
 */
#include "tools/rehearse/Rehearse.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testing/ContainerBuilder.h"
#include "testing/JsonChecks.h"
#include "testing/Payload.h"
#include "testing/RehearseFixture.h"
#include "testing/SimTesting.h"
#include "testing/TestFiles.h"

namespace vemo {
namespace tools {
namespace {

using test::RehearseFixture;

using test::Json;
using test::JsonBytes;
using test::ParseJsonObject;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Exits 3 when either argument names a missing or empty file; otherwise the status is that of
// echo, 0. The echoed line lets a test see from the report which two paths the validator was
// given.
const char kPassingValidator[] =
    "#!/bin/sh\n"
    "[ -s \"$1\" ] && [ -s \"$2\" ] || exit 3\n"
    "echo \"checked $1 $2\"\n";

using RehearseTest = RehearseFixture;

// GoogleTest calls SetUp before each test body, so the simulator requirement is settled before any
// container is written. ArmValidatorTest inherits it and adds its own check for ARM programs.
class DeviceRehearseTest : public RehearseTest {
 protected:
  void SetUp() override { VEMO_REQUIRE_SIMULATOR(); }
};

// Two statuses with opposite senses meet here: the runner's own exit status is 1 when the install
// completed, while Rehearse returns 0 for the same run.
TEST_F(DeviceRehearseTest, CompletedUpgradeReportsEverySection) {
  std::string container = WriteContainer("ud-1.0.bin", kPassingValidator);
  EXPECT_EQ(Rehearse({container}), 0) << err_;
  // Pieces whose tail can vary, such as a size after "2 items, ", are cut off before the number. A
  // leading "\n    " ties an item to the start of its line in the deleted list. The RAM disk's
  // 45.0 MiB is 45 * 1048576 = 47185920 bytes.
  for (const char* part : {
           "as /tmp/ramdisk/ud-1.0.bin\n",
           "  err     Upg: V0.0.1: Beginning upgrade\n",
           "  debug   Successfully upgraded firmware\n",
           "Runner output:\n",
           "  checked /tmp/ramdisk/kernel_image /tmp/ramdisk/filesystem.db\n",
           "  exit status:  1 (install completed; the validator passed)\n",
           "  validator:    status 0 (passed)\n",
           "  markers left: none\n",
           "  deleted:      2 items, ",
           "\n    /opt/wdfeeder  file, ",
           "\n    /tmp/ramdisk/ud-1.0.bin  file, ",
           "  RAM disk:     tmpfs, 45.0 MiB (47185920 bytes)\n",
           "    /tmp/ramdisk/fs-validator  ",
           "  watchdog:     \"watchdog /dev/watchdog -T 5\"\n",
           "  feeder:       /opt/wdfeeder started, not running, deleted\n",
           "  interrupts:   1 to the service manager\n",
       }) {
    EXPECT_THAT(out_, HasSubstr(part));
  }
}

// Exit 1 covers two different ends: an install that ran through but whose validator refused it,
// and a run that never found its container.
TEST_F(DeviceRehearseTest, UpgradesThatDoNotCompleteExitOne) {
  struct Case {
    const char* what;
    std::string name;
    std::string validator;
    std::vector<const char*> parts;
  };
  // In the first case the runner reports that the install completed, and the validator's 3 is what
  // turns the tool's status to 1. In the second, "firmware.bin" does not begin with "ud", so the
  // runner ends with 0 without running the validator, and a second marker, the one in the RAM
  // disk, stays behind as well.
  const Case cases[] = {
      {"validator fails",
       "ud-bad.bin",
       "#!/bin/sh\nexit 3\n",
       {"  err     Firmware validation failed with status 3\n",
        "(install completed, but the validator failed)",
        "  validator:    status 3 (failed)\n",
        "  markers left: /etc/upgrade_started\n"}},
      {"name the run does not look for",
       "firmware.bin",
       kPassingValidator,
       {"  err     Unable to locate upgrade file\n",
        "  exit status:  0 (the upgrade did not complete: Unable to locate "
        "upgrade file)\n",
        "  validator:    not run\n",
        "  markers left: /etc/upgrade_started, "
        "/tmp/ramdisk/zel-wait-during-startup\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Rehearse({WriteContainer(c.name, c.validator)}), 1) << err_;
    for (const char* part : c.parts) EXPECT_THAT(out_, HasSubstr(part));
  }
}

TEST_F(DeviceRehearseTest, CorruptContainerIsNotParsed) {
  std::string path = dir_ + "/ud-corrupt.bin";
  test::ContainerBytes bytes =
      test::ContainerBuilder({"a", "b", "c", "d", "e"}).Build();
  // The flip has to follow Build, so that the checksum stored in the container still describes the
  // undamaged bytes and the runner's MD5 check fails.
  test::FlipByte(&bytes, bytes.size() - 1);  // last payload byte
  std::string error;
  ASSERT_TRUE(test::WriteBytes(path, bytes, &error)) << error;
  EXPECT_EQ(Rehearse({path}), 1);
  EXPECT_THAT(out_, HasSubstr("  err     Unable to parse file: Header MD5 "
                              "check failed\n"));
  // A completed run lists its container among the deleted items; the missing line here shows that
  // a container refused at the MD5 check is not deleted.
  EXPECT_THAT(out_, Not(HasSubstr("/tmp/ramdisk/ud-corrupt.bin  file")));
}

// Both spellings of an option value are used, "--root-size=48M" and "--name ud-renamed". The
// container is called firmware.bin, so the run can find it, and the tool return 0, only if --name
// takes effect.
TEST_F(DeviceRehearseTest, OptionsShapeTheDevice) {
  // The validator shows what it finds: the planted file, the kernel text
  // and the free space the options asked for.
  const char kValidator[] =
      "#!/bin/sh\n"
      "cat /etc/device.conf || exit 4\n"
      "cat /proc/version\n"
      "df /\n";
  // mkdir makes one level at a time, so plant must exist before plant/etc. The validator exits 4
  // if the planted device.conf is not in the device, which would turn the expected 0 into 1.
  ASSERT_EQ(mkdir((dir_ + "/plant").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/plant/etc").c_str(), 0755), 0);
  std::ofstream(dir_ + "/plant/etc/device.conf") << "model=Q7\n";
  std::string container = WriteContainer("firmware.bin", kValidator);
  EXPECT_EQ(Rehearse({container, "--name", "ud-renamed", "--root-size=48M",
                      "--ramdisk-size", "2M", "--free", "30M", "--kernel",
                      "Linux version 2.6.35.3 (x)", "--plant", dir_ + "/plant",
                      "--watchdog", "/tmp/feeder"}),
            0)
      << err_ << out_;
  // Sizes are given in binary units: 48M is 48 * 1048576 = 50331648 bytes, 30M is 31457280 and 2M
  // is 2097152. The feeder lines show that the path given to --watchdog reaches the upgrader's
  // command line and is the program that is started and deleted.
  for (const char* part : {
           "as /tmp/ramdisk/ud-renamed\n",
           "root file system: 48.0 MiB (50331648 bytes), 30.0 MiB (31457280 "
           "bytes) free before the run",
           "\n  RAM disk at the start: 2.0 MiB (2097152 bytes)\n",
           "  model=Q7\n",
           "  Linux version 2.6.35.3 (x)",
           "command line: \"upgrader\" \"/tmp/feeder\"\n",
           "  feeder:       /tmp/feeder started, not running, deleted\n",
       }) {
    EXPECT_THAT(out_, HasSubstr(part));
  }
}

TEST_F(DeviceRehearseTest, SummaryShowsWhatTheCleanupDeleted) {
  // Two module trees of kernels that are not running, and two log archives
  // of which only the older goes: the trees free 2 MiB, a page too little.
  // "2.6.35.3-..." sorts between "2.6.35.3" and "2.6.35.3/kernel", so each
  // tree is still reported as one item.
  const std::string plant = dir_ + "/plant";
  // Each planted file holds exactly 1048576 bytes, so the sizes in the report and the space that
  // the cleanup gains can be worked out by hand.
  const std::string mib(1 << 20, 'x');
  for (const char* file : {"/lib/modules/2.6.35.3/kernel/fs.ko",
                           "/lib/modules/2.6.35.3-00108-g29117d2/kernel/fs.ko",
                           "/var/log/messages.1.gz", "/var/log/syslog.1.gz"}) {
    std::string path = plant + file;
    // Makes every parent directory of the file. The search starts at the slash just after the
    // plant prefix, so the first mkdir makes plant itself, the next plant/lib or plant/var, and so
    // on; the last component has no slash after it and is left for the ofstream to create.
    for (std::string::size_type slash = plant.size();
         (slash = path.find('/', slash)) != std::string::npos; ++slash) {
      // The result is ignored because later files share parents with earlier ones, and mkdir then
      // fails with EEXIST. A real failure shows up later, when the times are set or the report is
      // checked.
      mkdir(path.substr(0, slash).c_str(), 0755);
    }
    std::ofstream(path) << mib;
  }
  // Each pair is access time, then modification time, in seconds since the epoch, so messages.1.gz
  // is the older archive. The times are set after the files are written, since writing would
  // replace them with the present.
  const timespec older[2] = {{100, 0}, {100, 0}};
  const timespec newer[2] = {{200, 0}, {200, 0}};
  ASSERT_EQ(
      utimensat(AT_FDCWD, (plant + "/var/log/messages.1.gz").c_str(), older, 0),
      0);
  ASSERT_EQ(
      utimensat(AT_FDCWD, (plant + "/var/log/syslog.1.gz").c_str(), newer, 0),
      0);
  const std::string container = WriteContainer("ud-1.0.bin", kPassingValidator);
  // This gives 26214400 - 2097152 - 4096 = 24113152 bytes free. Deleting both module trees brings
  // it to 26210304, still 4096 short of 26214400, so the cleanup goes on to the older archive;
  // that adds 1 MiB and the newer one stays. Changing the size or number of the planted files
  // means working this out again.
  const std::string free = std::to_string(26214400 - (2 << 20) - 4096);

  EXPECT_EQ(Rehearse({container, "--plant", plant, "--free", free}), 0)
      << err_ << out_;
  // The five items are the two module trees, the older archive, the feeder and the container. The
  // two entries of a tree are its kernel directory and fs.ko, and its bytes are those of fs.ko
  // alone.
  for (const char* part : {
           "  debug   Running cleanup to allow for upgrade\n",
           "  deleted:      5 items, ",
           "\n    /lib/modules/2.6.35.3/  directory with 2 entries, 1048576 "
           "bytes\n",
           "\n    /lib/modules/2.6.35.3-00108-g29117d2/  directory with 2 "
           "entries, 1048576 bytes\n",
           "\n    /var/log/messages.1.gz  file, 1048576 bytes\n",
       }) {
    EXPECT_THAT(out_, HasSubstr(part));
  }
  // The four leading spaces match the indent of an item line, so this fails if something inside a
  // tree is listed as an item of its own.
  EXPECT_THAT(out_, Not(HasSubstr("    /lib/modules/2.6.35.3/kernel")));
  EXPECT_THAT(out_, Not(HasSubstr("/var/log/syslog.1.gz  file")));

  // The same container and plant directory serve a second run, which works only if the deletions
  // of the first stayed inside the simulated device.
  EXPECT_EQ(Rehearse({"--json", container, "--plant", plant, "--free", free}),
            0)
      << err_;
  Json object;
  ASSERT_TRUE(ParseJsonObject(out_, &object));
  EXPECT_TRUE(test::MatchesSchema("rehearse", out_));
  // The feeder and the container go too; their sizes are not this test's.
  const Json& trees = object["deletedTrees"];
  ASSERT_EQ(trees.size(), 5u) << trees;
  for (const char* tree : {
           R"({"path": "/lib/modules/2.6.35.3", "kind": "directory",
               "entries": 2, "bytes": 1048576})",
           R"({"path": "/lib/modules/2.6.35.3-00108-g29117d2",
               "kind": "directory", "entries": 2, "bytes": 1048576})",
           R"({"path": "/var/log/messages.1.gz", "kind": "file",
               "entries": 0, "bytes": 1048576})",
       }) {
    // The whole object is compared after parsing, so spacing does not matter, but an additional
    // key or a different value in the entry makes the search fail.
    EXPECT_NE(std::find(trees.begin(), trees.end(), Json::parse(tree)),
              trees.end())
        << tree << " in " << trees;
  }
  // Unlike deletedTrees, this list names the single paths, so the file inside a module tree
  // appears here although the tree is one item there.
  const Json& deleted = object["deleted"];
  EXPECT_NE(std::find(deleted.begin(), deleted.end(),
                      "/lib/modules/2.6.35.3/kernel/fs.ko"),
            deleted.end())
      << deleted;
  EXPECT_EQ(std::find(deleted.begin(), deleted.end(), "/var/log/syslog.1.gz"),
            deleted.end())
      << deleted;
}

TEST_F(DeviceRehearseTest, JsonIsOneObjectWithTheSameFacts) {
  // The validator's status 2 differs from the tool's 1 and the runner's 1, so a validatorStatus
  // filled from the wrong one of them would be noticed.
  std::string container = WriteContainer("ud-1.0.bin", "#!/bin/sh\nexit 2\n");
  EXPECT_EQ(Rehearse({"--json", container}), 1) << err_;
  Json object;
  ASSERT_TRUE(ParseJsonObject(out_, &object));
  EXPECT_TRUE(test::MatchesSchema("rehearse", out_));
  EXPECT_EQ(object["rehearsed"], true);
  EXPECT_EQ(object["completed"], false);
  EXPECT_EQ(object["exitStatus"], 1);
  EXPECT_EQ(object["signal"], nullptr);
  EXPECT_EQ(object["validatorStatus"], 2);
  EXPECT_EQ(JsonBytes(object["container"]), container);
  EXPECT_EQ(object["name"], "ud-1.0.bin");
  // The sender's name is the runner's process name, which differs between
  // a host build and the emulated device build.
  Json syslog = object["syslog"];
  // syslog is a copy, so erasing the sender leaves the report intact. It has to go from every line
  // before the search below, which compares whole objects.
  for (Json& line : syslog) {
    EXPECT_TRUE(line["sender"].is_string()) << line;
    line.erase("sender");
  }
  EXPECT_NE(std::find(syslog.begin(), syslog.end(), Json::parse(R"(
      {"priority": 3, "priorityName": "err", "facility": 1,
       "text": "Firmware validation failed with status 2\u000a",
       "fromRunner": true})")),
            syslog.end())
      << syslog;
  EXPECT_EQ(object["markers"], Json::array({"/etc/upgrade_started"}));
  EXPECT_EQ(object["watchdogCalls"], Json::array({"/dev/watchdog -T 5"}));
  EXPECT_EQ(object["feederStarted"], true);
  EXPECT_EQ(object["ramDisk"]["mounted"], true);
}

// An empty validator passes every upgrade, since the shell runs an empty
// file as a script that does nothing: the release engineer is warned.
TEST_F(DeviceRehearseTest, EmptyValidatorIsWarnedAbout) {
  std::string container = WriteContainer("ud-1.0.bin", "");
  EXPECT_EQ(Rehearse({container}), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("  warning: the validator (inner file 2) is "
                              "empty: the device's shell runs an empty file "
                              "as a script that passes\n"));
  // Here --json follows the container, so this also shows that options may come after it.
  EXPECT_EQ(Rehearse({container, "--json"}), 0);
  Json object;
  ASSERT_TRUE(ParseJsonObject(out_, &object));
  EXPECT_TRUE(test::MatchesSchema("rehearse", out_));
  ASSERT_EQ(object["warnings"].size(), 1u);
  // The counter-check: a validator with contents gives no warning, so the warning above does not
  // simply appear in every report.
  EXPECT_EQ(Rehearse({WriteContainer("ud-2.0.bin", kPassingValidator)}), 0);
  EXPECT_THAT(out_, Not(HasSubstr("warning:")));
}

// The validator is found from the headers alone: a damaged payload elsewhere
// does not hide an empty validator, and headers that do not lead to inner
// file 2 show none.
TEST_F(DeviceRehearseTest, ValidatorIsFoundFromTheHeadersAlone) {
  // Element 2 is the validator, empty on purpose so that finding it shows as a warning. The
  // lengths 4, 3, 0, 6 and 2 go into the first flip offset below: 128 for the outer header, 5 *
  // 128 for the inner ones and 15 payload bytes make 783 bytes, so the last is at 782. A changed
  // payload length means a changed offset.
  const std::vector<std::string> payloads = {"zero", "one", "", "kernel", "db"};
  struct Case {
    const char* name;
    std::size_t flip;  // offset of the byte flipped; 0 for none
    std::size_t files;
    bool validator;
  } const cases[] = {
      // The last payload byte: the run's check fails, the walk does not.
      {"ud-damaged.bin", 128 + 5 * 128 + 4 + 3 + 0 + 6 + 2 - 1, 5, true},
      // The magic of inner file 1.
      {"ud-bad-magic.bin", 128 + 128 + 4, 5, false},
      {"ud-two-files.bin", 0, 2, false},
  };
  // The third container holds just "zero" and "one", so there is no inner file 2 to find; the
  // second has one, but the damaged header of inner file 1 stands in the way to it.
  for (const Case& c : cases) {
    test::ContainerBytes bytes =
        test::ContainerBuilder(
            std::vector<std::string>(payloads.begin(),
                                     payloads.begin() + c.files))
            .Build();
    if (c.flip != 0) test::FlipByte(&bytes, c.flip);
    const std::string path = dir_ + "/" + c.name;
    std::string error;
    ASSERT_TRUE(test::WriteBytes(path, bytes, &error)) << error;
    // All three containers are unfit to install, so the status is 1 each time and only the report
    // tells the cases apart.
    EXPECT_EQ(Rehearse({path, "--json"}), 1) << c.name;
    Json object;
    ASSERT_TRUE(ParseJsonObject(out_, &object)) << c.name;
    // An empty validator that was found gives both an object and one warning; one that was not
    // found must give neither.
    EXPECT_EQ(object["validator"].is_object(), c.validator) << c.name;
    EXPECT_EQ(object["warnings"].size(), c.validator ? 1u : 0u) << c.name;
  }
}

// The name "1.0-ud.bin" contains "ud" but does not begin with it, so a search anywhere in the name
// would wrongly keep quiet.
TEST_F(DeviceRehearseTest, NameTheRunCannotFindIsWarnedAbout) {
  const std::string container = WriteContainer("ud-1.0.bin", kPassingValidator);
  const char kWarning[] =
      "  warning: the container's name in the RAM disk, \"%s\", does not "
      "begin with \"ud\": the run takes only an entry whose name begins with "
      "\"ud\" and will not find it (see --name)\n";
  char expected[512];
  std::snprintf(expected, sizeof(expected), kWarning, "1.0-ud.bin");
  EXPECT_EQ(Rehearse({container, "--name", "1.0-ud.bin"}), 1);
  EXPECT_THAT(out_, HasSubstr(expected));
  EXPECT_THAT(out_, HasSubstr("Unable to locate upgrade file"));
  // The file's own name counts when --name is not given.
  const std::string other = WriteContainer("release.bin", kPassingValidator);
  std::snprintf(expected, sizeof(expected), kWarning, "release.bin");
  EXPECT_EQ(Rehearse({other}), 1);
  EXPECT_THAT(out_, HasSubstr(expected));
  // The same file is found once --name gives it a fitting name, and the warning goes too: it is
  // judged by the name in the RAM disk, not the one on the host.
  EXPECT_EQ(Rehearse({other, "--name", "ud-release.bin"}), 0) << err_;
  EXPECT_THAT(out_, Not(HasSubstr("warning:")));
}

// The report names the program rehearsed as a release engineer checks it:
// its path, architecture and MD5. The device build runs emulated, on the
// release of the scenario's kernel text.
TEST_F(DeviceRehearseTest, NamesTheUpgraderItRehearsed) {
  // The upgrader in the tool's program directory is always rehearsed; VEMO_UPGRADER adds a second
  // one when it is set and not empty.
  std::vector<std::string> programs = {std::string(VEMO_TOOL_PROGRAM_DIR) +
                                       "/upgrader"};
  const char* device = std::getenv("VEMO_UPGRADER");
  if (device != nullptr && *device != '\0') programs.push_back(device);
  std::string container = WriteContainer("ud-1.0.bin", kPassingValidator);
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    EXPECT_EQ(Rehearse({container, "--upgrader", program, "--kernel",
                        "Linux version 2.6.35.3-vemo (b@v) #1\n"}),
              0)
        << err_;
    const std::string md5 = test::Md5Hex(test::ReadFile(program));
    EXPECT_THAT(out_, HasSubstr("  upgrader: " + program + "\n"));
    EXPECT_THAT(out_, HasSubstr("  rehearsed by: upgrade-tool "));
    EXPECT_THAT(out_, HasSubstr(", MD5 " + md5));
    const bool arm = out_.find("    32-bit ARM, ") != std::string::npos;
    EXPECT_EQ(out_.find("run under qemu-arm as an ARMv5TE CPU on kernel "
                        "2.6.35.3-vemo with") != std::string::npos,
              arm);
    EXPECT_EQ(Rehearse({container, "--upgrader", program, "--json"}), 0);
    Json object;
    ASSERT_TRUE(ParseJsonObject(out_, &object));
    EXPECT_TRUE(test::MatchesSchema("rehearse", out_));
    EXPECT_EQ(object["upgrader"]["path"], program);
    EXPECT_EQ(object["upgrader"]["md5"], md5);
    EXPECT_EQ(object["upgrader"]["emulated"], arm);
  }
}

// An ARM validator, as a firmware carries one, runs on the simulated device
// as on the device: under the emulator with the 2.6.35 personality, whether
// the upgrader is the host build or the device build.
class ArmValidatorTest : public DeviceRehearseTest {
 protected:
  // Rehearses a container with `validator` and `kernelImage` as --json and
  // returns the tool's exit status, *object the report. A machine that
  // cannot run ARM programs in the device skips the test (fails it under
  // CI), as does one whose emulator lacks the personality.
  int RehearseArm(const std::string& validator, const std::string& kernelImage,
                  Json* object, std::vector<std::string> options = {}) {
    const std::string container =
        WriteContainer("ud-arm.bin", validator, kernelImage);
    // The container and --json go in front of the caller's options, which keep their own order
    // behind them.
    options.insert(options.begin(), {container, "--json"});
    const int status = Rehearse(options);
    // These are EXPECT checks because GoogleTest's ASSERT macros return without a value and cannot
    // be used in a function that returns int. A caller therefore gets its status back even after a
    // failure here.
    EXPECT_TRUE(ParseJsonObject(out_, object)) << out_;
    EXPECT_TRUE(test::MatchesSchema("rehearse", out_));
    return status;
  }

  std::string Program(const char* name) {
    return test::ReadFile(std::string(VEMO_TOOL_PROGRAM_DIR) + "/" + name);
  }
};

// The status is looked at first: with 2 nothing was rehearsed, and err_ holds the reason, not the
// validator's entry. Use it straight after the first RehearseArm, before any check that depends on
// an ARM program having run.
#define VEMO_REQUIRE_ARM_PERSONALITY(status, object)                    \
  do {                                                                  \
    VEMO_REQUIRE((status) != 2, err_);                                  \
    VEMO_REQUIRE((object)["validator"]["oldKernel"] == true,            \
                 "the ARM validator ran without the emulator's 2.6.35 " \
                 "personality (" +                                      \
                     (object)["validator"]["emulator"].dump() + ")");   \
  } while (0)

TEST_F(ArmValidatorTest, StaticValidatorChecksItsTwoArguments) {
  const std::string validator = Program("arm-validator");
  struct Case {
    const char* what;
    std::string kernelImage;
    int toolExit;
    int validatorStatus;
    const char* says;
  };
  // The second case differs from the first only in its empty kernel image. The validator answers
  // that with 1, which becomes the tool's status 1 as well.
  const Case cases[] = {
      {"both files there", "kernel image", 0, 0,
       "fs-validator: /tmp/ramdisk/kernel_image and /tmp/ramdisk/filesystem.db "
       "are present and not empty\n"},
      {"an empty kernel image", "", 1, 1,
       "fs-validator: missing or empty: '/tmp/ramdisk/kernel_image'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json object;
    const int status = RehearseArm(validator, c.kernelImage, &object);
    VEMO_REQUIRE_ARM_PERSONALITY(status, object);
    EXPECT_EQ(status, c.toolExit) << err_;
    EXPECT_EQ(object["validatorStatus"], c.validatorStatus);
    EXPECT_THAT(object["stdout"].get<std::string>(), HasSubstr(c.says));
    EXPECT_EQ(object["validator"]["architecture"], "32-bit ARM");
    EXPECT_EQ(object["validator"]["md5"], test::Md5Hex(validator));
    EXPECT_EQ(object["validator"]["size"], validator.size());
    EXPECT_EQ(object["validator"]["emulated"], true);
    // The emulator's path alone, so that a script can compare it, and
    // beside it what it was built from.
    const std::string built = Program("qemu-arm.build");
    // Only the first line of the build file is compared; without a newline in it, substr takes the
    // whole text.
    EXPECT_EQ(object["validator"]["emulatorBuild"],
              built.substr(0, built.find('\n')));
    EXPECT_THAT(object["validator"]["emulator"].get<std::string>(),
                EndsWith("/qemu-arm"));
  }
  // The human report says the same.
  const std::string container = dir_ + "/ud-arm.bin";
  // The container is the one that the last case wrote, with the empty kernel image, hence the 1.
  // Reordering the cases or adding one at the end changes what is expected here.
  EXPECT_EQ(Rehearse({container}), 1);
  EXPECT_THAT(
      out_, HasSubstr("  validator: inner file 2, " +
                      std::to_string(validator.size()) +
                      " bytes\n    32-bit ARM, MD5 " + test::Md5Hex(validator) +
                      ", run under qemu-arm as an ARMv5TE CPU on "
                      "kernel 2.6.35.3-00227-geccd148 with the "
                      "2.6.35 personality ("));
  // And which Debian revision the emulator was built from.
  const std::string build = Program("qemu-arm.build");
  EXPECT_THAT(out_, HasSubstr("/qemu-arm, " +
                              build.substr(0, build.find('\n')) + ")\n"));
  EXPECT_THAT(build, HasSubstr("Debian's qemu 1:7.2+dfsg-"));
}

// A planted ARM program, started by a validator that is a script, runs
// under the same emulator as the validator would.
TEST_F(ArmValidatorTest, PlantedArmProgramThatTheValidatorStartsRuns) {
  ASSERT_EQ(mkdir((dir_ + "/plant").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/plant/usr").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/plant/usr/bin").c_str(), 0755), 0);
  // Mode 0755 matters: without the execute bit the script's exec would fail in the device.
  test::WriteFile(dir_ + "/plant/usr/bin/fs-check", Program("arm-validator"),
                  0755);
  Json object;
  // Whether this machine runs ARM programs in the device at all, first.
  int status = RehearseArm(Program("arm-validator"), "kernel image", &object);
  // The requirement is checked on an ARM validator because the next run's validator is a script,
  // whose entry says nothing of how an ARM program would run.
  VEMO_REQUIRE_ARM_PERSONALITY(status, object);
  // exec puts fs-check in the shell's place, so its status becomes the validator's, and "$@" hands
  // on the two paths unchanged.
  status = RehearseArm("#!/bin/sh\nexec /usr/bin/fs-check \"$@\"\n",
                       "kernel image", &object, {"--plant", dir_ + "/plant"});
  EXPECT_EQ(status, 0) << out_;
  EXPECT_EQ(object["validator"]["architecture"], "script");
  EXPECT_EQ(object["validatorStatus"], 0);
  EXPECT_THAT(object["stdout"].get<std::string>(),
              HasSubstr("fs-validator: /tmp/ramdisk/kernel_image and "
                        "/tmp/ramdisk/filesystem.db are present and not "
                        "empty\n"));
}

// The device's shell cannot start a program whose C library is not there
// and says 127; the rehearsal reports that as the validator's failure, not
// as its own.
TEST_F(ArmValidatorTest, DynamicValidatorWithoutItsLibraryGetsTheShellsAnswer) {
  Json object;
  const int status =
      RehearseArm(Program("arm-validator-dynamic"), "kernel image", &object);
  VEMO_REQUIRE_ARM_PERSONALITY(status, object);
  EXPECT_EQ(status, 1) << err_;
  // The rehearsal itself succeeded, so the tool returns 1 and not 2, and the shell's 127 is kept
  // as the validator's status.
  EXPECT_EQ(object["rehearsed"], true);
  EXPECT_EQ(object["validatorStatus"], 127);
  EXPECT_THAT(object["stderr"].get<std::string>(),
              HasSubstr("Could not open '/lib/ld-linux.so.3'"));
}

TEST_F(RehearseTest, CannotRehearseExitsTwoWithTheReason) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // The "x" of these cases is no file that the test writes, yet the message expected is about the
  // option: the command line is judged before the container is opened. The 1023K values lie 1 KiB
  // under the 1M limit, and "/tmp" can be opened but is a directory.
  const Case cases[] = {
      {{}, "no CONTAINER given"},
      {{"a", "b"}, "more than one CONTAINER"},
      {{"x", "--frobnicate"}, "unknown option '--frobnicate'"},
      {{"x", "--free"}, "option '--free' needs a value"},
      {{"-v", "x"}, "unknown option '-v'"},
      {{"x", "--json=1"}, "option '--json' takes no value"},
      {{"x", "--root-size", "12Q"}, "bad size '12Q'"},
      {{"x", "--name", "a/b"}, "--name must be a plain file name"},
      {{"x", "--upgrader", ""}, "--upgrader needs a path"},
      {{"x", "--root-size", "1023K"}, "--root-size must be at least 1M"},
      {{"x", "--root-size", "0"}, "--root-size must be at least 1M"},
      {{"x", "--ramdisk-size", "1023K"}, "--ramdisk-size must be at least 1M"},
      {{"/nonexistent/ud.bin"},
       "cannot read /nonexistent/ud.bin: error: No such file or directory"},
      {{"/tmp"}, "/tmp is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    EXPECT_EQ(Rehearse(c.args), 2);
    EXPECT_THAT(err_, HasSubstr(c.says));
    // The reason goes to err_ alone; without --json nothing may appear in out_ when the rehearsal
    // is refused.
    EXPECT_EQ(out_, "");
  }
}

// Whatever stops the rehearsal, a refused command line or an unusable
// scenario list included, --json still gives one object that says why.
TEST_F(RehearseTest, JsonReportsWhyItCouldNotRehearse) {
  // The text is 15 characters long and breaks off inside the array, so the parser reports column
  // 16, one past its end.
  const std::string notJson = dir_ + "/not-json.json";
  test::WriteFile(notJson, "{\"scenarios\": [");
  const std::string unknownKey = dir_ + "/unknown-key.json";
  // The key "jobs" opens at column 32, the position the expected message gives. The list before it
  // is well formed, so the unknown key is the only thing to complain of.
  test::WriteFile(unknownKey, R"({"scenarios": [{"name": "a"}], "jobs": 2})");
  const std::string fifo = dir_ + "/fifo";
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of refusing the file.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir_ + "/missing.json";
  // The --shard case also names a list with an unknown key, and the error is still the one about
  // --shard, so that option is checked before the list is read.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--json", "/nonexistent/ud.bin"},
       "cannot read /nonexistent/ud.bin: error: No such file or directory"},
      {{"--json", "--free", "1M", "--free", "2M", "x"},
       "option '--free' is given twice"},
      {{"x", "--scenarios", unknownKey, "--shard", "0/3", "--json"},
       "--shard wants K/N with 1 <= K <= N, not '0/3'"},
      {{"x", "--scenarios", notJson, "--json"},
       notJson + ":1:16: syntax error while parsing value - unexpected end "
                 "of input; expected '[', '{', or a literal"},
      {{"x", "--scenarios", unknownKey, "--json"},
       unknownKey + ":1:32: unknown key \"jobs\""},
      {{"x", "--scenarios", fifo, "--json"}, fifo + " is not a regular file"},
      {{"x", "--scenarios", missing, "--json"},
       "Couldn't open " + missing + ": error: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Emptied so that a run which printed nothing cannot pass with the object left by the case
    // before it.
    out_.clear();
    EXPECT_EQ(Rehearse(c.args), 2);
    Json object;
    ASSERT_TRUE(ParseJsonObject(out_, &object));
    EXPECT_TRUE(test::MatchesSchema("rehearse", out_));
    EXPECT_EQ(object["rehearsed"], false);
    // The whole message is compared, not a part of it, so a change of wording in an error has to
    // be made here too.
    EXPECT_EQ(object["error"], c.error);
    EXPECT_EQ(object["schemaVersion"], 2);
  }
}

// Help needs no container, while an empty command line is refused with 2. The names are listed by
// hand, so a new option is checked only once it is added here.
TEST_F(RehearseTest, HelpNamesEveryOption) {
  EXPECT_EQ(Rehearse({"--help"}), 0);
  for (const char* option :
       {"--name", "--root-size", "--ramdisk-size", "--free", "--kernel",
        "--plant", "--watchdog", "--upgrader", "--json", "--scenarios",
        "--jobs", "--junit", "--shard", "--version"}) {
    EXPECT_THAT(out_, HasSubstr(option));
  }
}

}  // namespace
}  // namespace tools
}  // namespace vemo
