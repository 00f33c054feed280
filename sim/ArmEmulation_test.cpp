// The emulator's 2.6.35 personality, asked directly by a probe program, set
// beside Debian's qemu-arm-static, which answers as a modern kernel; and the
// settings and host registrations the simulator picks the emulator by.
#include "sim/ArmEmulation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/ScratchDir.h"
#include "testing/Shell.h"
#include "testing/SimTesting.h"
#include "testing/TestFiles.h"

namespace vemo {
namespace sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kDebianEmulator[] = "/usr/bin/qemu-arm-static";

// What the probe asks, and what each emulator answers: the personality as
// 2.6.35 does, Debian's qemu as the host's kernel does.
struct Answer {
  const char* question;
  const char* personality;
  const char* debian;
};
const Answer kAnswers[] = {
    {"recvmmsg", "ok", "ok"},  // 365, the last call of 2.6.35, stays
    {"accept4", "errno 38", "errno 9"},
    {"statx", "errno 38", "ok"},
    {"fstatat64-nofollow", "ok", "ok"},
    {"fstatat64-empty-path", "errno 22", "ok"},
    {"fstatat64-no-automount", "errno 22", "ok"},
    {"utimensat-empty-path", "errno 22", "ok"},
    {"fchownat-empty-path", "errno 22", "ok"},
    {"linkat-follow", "ok", "ok"},
    {"linkat-empty-path", "errno 22", "ok"},
    {"read-after-o-path", "ok", "errno 9"},  // dropped: a plain open
    {"arm-get-tls", "ok", "ok"},             // ARM private calls stay
};

std::string Expected(bool personality) {
  std::string text;
  for (const Answer& answer : kAnswers) {
    text += std::string(answer.question) + " " +
            (personality ? answer.personality : answer.debian) + "\n";
  }
  return text;
}

// The build's emulator is its own; without a qemu source, the build makes
// it a copy of Debian's, which has no personality and no ".build" file.
#define VEMO_REQUIRE_OWN_EMULATOR()                                         \
  VEMO_REQUIRE(access(VEMO_QEMU_PROGRAM, X_OK) == 0 &&                      \
                   access(VEMO_QEMU_PROGRAM ".build", R_OK) == 0,           \
               std::string("the build's emulator ") + VEMO_QEMU_PROGRAM +   \
                   " is not its own build with the 2.6.35 personality "     \
                   "(no Debian source of qemu could be had: see the build " \
                   "log)")

class ArmEmulationTest : public ::testing::Test {
 protected:
  test::ShellResult Probe(const std::string& emulatorRun,
                          const std::string& probe) {
    return test::Shell(emulatorRun + " " + VEMO_PROBE_DIR + "/" + probe + " " +
                       scratch_.Path() + " 2>&1");
  }

  test::ScratchDir scratch_;
};

TEST_F(ArmEmulationTest, PersonalityAnswersAs2635AndDebiansQemuAsTheHost) {
  VEMO_REQUIRE_OWN_EMULATOR();
  VEMO_REQUIRE(access(kDebianEmulator, X_OK) == 0,
               std::string("no ") + kDebianEmulator +
                   " (Debian package qemu-user-static)");
  struct Case {
    const char* what;
    std::string run;
    bool personality;
  };
  const std::string ours = VEMO_QEMU_PROGRAM;
  const Case cases[] = {
      {"option", ours + " -cpu arm926 -old-kernel 2.6.35", true},
      {"environment", "QEMU_OLD_KERNEL=2.6.35 QEMU_CPU=arm926 " + ours, true},
      {"ours without it", ours + " -cpu arm926", false},
      {"Debian's", std::string(kDebianEmulator) + " -cpu arm926", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::ShellResult result = Probe(c.run, "old-kernel-probe");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, Expected(c.personality));
  }
}

// 2.6.35 refuses the exec of a program whose interpreter is missing, and a
// shell says 127; under the personality the emulator ends so, where
// Debian's ends with 255.
TEST_F(ArmEmulationTest, MissingInterpreterEndsAsTheShellWouldSay) {
  VEMO_REQUIRE_OWN_EMULATOR();
  const std::string ours = VEMO_QEMU_PROGRAM;
  struct Case {
    std::string run;
    int status;
  };
  const Case cases[] = {
      {ours + " -old-kernel 2.6.35", 127},
      {ours, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    const test::ShellResult result = Probe(c.run, "old-kernel-probe-dynamic");
    EXPECT_EQ(result.status, c.status);
    EXPECT_THAT(result.out, HasSubstr("Could not open '/lib/ld-linux.so.3'"));
  }
}

TEST_F(ArmEmulationTest, OnlyTheKnownOldReleaseIsTaken) {
  VEMO_REQUIRE_OWN_EMULATOR();
  const test::ShellResult result =
      Probe(std::string(VEMO_QEMU_PROGRAM) + " -old-kernel 2.6.36",
            "old-kernel-probe");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out,
            "qemu: -old-kernel: unknown release '2.6.36' (only 2.6.35 is "
            "known)\n");
}

TEST(ArmEmulatorEnvironmentTest, PersonalityFor26ReleasesOfItsOwnEmulator) {
  const ArmEmulator ours{"/x/qemu-arm", true, "Debian's qemu"};
  const ArmEmulator debian{kDebianEmulator, false, ""};
  EXPECT_THAT(ArmEmulatorEnvironment(ours, "2.6.35.3-vemo"),
              ElementsAre("QEMU_CPU=arm926", "QEMU_UNAME=2.6.35.3-vemo",
                          "QEMU_OLD_KERNEL=2.6.35"));
  EXPECT_THAT(ArmEmulatorEnvironment(ours, "3.10.0"),
              ElementsAre("QEMU_CPU=arm926", "QEMU_UNAME=3.10.0"));
  EXPECT_THAT(ArmEmulatorEnvironment(debian, "2.6.35.3"),
              ElementsAre("QEMU_CPU=arm926", "QEMU_UNAME=2.6.35.3"));
  for (const char* old : {"2.6.35.3", "2.6.32", "2.6."}) {
    EXPECT_TRUE(IsOldKernelRelease(old)) << old;
  }
  for (const char* other : {"2.4.37", "3.2.6", "26.1", "", "2.6"}) {
    EXPECT_FALSE(IsOldKernelRelease(other)) << other;
  }
  EXPECT_TRUE(UsesOldKernel(ours, "2.6.35.3-vemo"));
  EXPECT_FALSE(UsesOldKernel(ours, "3.10.0"));
  EXPECT_FALSE(UsesOldKernel(debian, "2.6.35.3"));
}

// An emulator beside the programs has the personality only with the
// ".build" file the project's build writes; the stand-in the build copies
// from Debian's has none.
TEST(FindArmEmulatorTest, PersonalityOnlyWithItsBuildFile) {
  struct Case {
    const char* what;
    const char* buildFile;  // nullptr: none
    bool personality;
    const char* build;
  };
  const Case cases[] = {
      {"own build", "Debian's qemu 1:7.2+dfsg-7+deb12u19\n", true,
       "Debian's qemu 1:7.2+dfsg-7+deb12u19"},
      {"Debian's copy", nullptr, false, ""},
      {"empty file", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    ASSERT_EQ(test::Shell("cp /bin/true " + dir.Path() + "/qemu-arm").status,
              0);
    if (c.buildFile != nullptr) {
      test::WriteFile(dir.Path() + "/qemu-arm.build", c.buildFile);
    }
    ArmEmulator found;
    FindArmEmulator(dir.Path(), &found);
    EXPECT_EQ(found.path, dir.Path() + "/qemu-arm");
    EXPECT_EQ(found.personality, c.personality);
    EXPECT_EQ(found.build, c.build);
  }
}

TEST(BinfmtEntryTest, OnlyAnEnabledArmEntryThatOpenedItsEmulatorCounts) {
  const std::string arm =
      "offset 0\n"
      "magic 7f454c4601010100000000000000000002002800\n"
      "mask ffffffffffffff00fffffffffffffffffeffffff\n";
  struct Case {
    const char* what;
    std::string entry;
    bool runsArm;
  };
  const Case cases[] = {
      {"Debian's",
       "enabled\ninterpreter /usr/libexec/qemu-binfmt/arm-binfmt-P\n"
       "flags: POCF\n" +
           arm,
       true},
      {"disabled", "disabled\ninterpreter /q\nflags: F\n" + arm, false},
      {"without F", "enabled\ninterpreter /q\nflags: OC\n" + arm, false},
      {"big-endian ARM",
       "enabled\ninterpreter /q\nflags: F\noffset 0\n"
       "magic 7f454c4601020100000000000000000000020028\n"
       "mask ffffffffffffff00fffffffffffffffffffeffff\n",
       false},
      {"AArch64",
       "enabled\ninterpreter /q\nflags: F\noffset 0\n"
       "magic 7f454c460201010000000000000000000200b700\n"
       "mask ffffffffffffff00fffffffffffffffffeffffff\n",
       false},
      {"an extension, not a magic",
       "enabled\ninterpreter /q\nflags: F\n"
       "extension .arm\n",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BinfmtEntryRunsArm(c.entry), c.runsArm) << c.what;
  }
}

}  // namespace
}  // namespace sim
}  // namespace vemo
