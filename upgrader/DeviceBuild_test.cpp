// The system call audit of the device build, tested on two probes that ask
// the C library for what the upgrader asks it for: one built like the
// device program, which must pass, and one linked statically against glibc,
// which must be caught. Runs when the suite is pointed at the device build
// ($VEMO_UPGRADER, as tools/run-all-tests device does).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "sim/Simulator.h"
#include "sim/SyscallAudit.h"
#include "testing/RunTesting.h"
#include "testing/SimTesting.h"

namespace vemo {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The probe's run on a simulated device, as the upgrader's would be.
sim::Result RunProbe(const std::string& probe) {
  sim::Scenario scenario;
  scenario.upgrader = probe;
  sim::Result result;
  std::string error;
  EXPECT_TRUE(sim::Run(test::OnThisBuild(scenario), &result, &error)) << error;
  return result;
}

class DeviceBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEMO_REQUIRE_SIMULATOR();
    dir_ = test::DeviceBuildDir();
    if (dir_.empty()) {
      GTEST_SKIP() << "runs against the device build (VEMO_UPGRADER)";
    }
  }

  std::string dir_;
};

TEST_F(DeviceBuildTest, ProbeOfTheDeviceCLibraryPassesTheAudit) {
  const sim::Result result = RunProbe(dir_ + "libc-probe");
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "probe ok\n");
  const sim::SyscallAudit audit = sim::AuditSyscalls(result.syscallTrace);
  EXPECT_THAT(audit.calls, Contains("statx"));
  EXPECT_THAT(audit.violations, IsEmpty());
}

TEST_F(DeviceBuildTest, ProbeLinkedAgainstGlibcIsCaught) {
  const sim::Result result = RunProbe(dir_ + "libc-probe-glibc");
  const sim::SyscallAudit audit = sim::AuditSyscalls(result.syscallTrace);
  ASSERT_THAT(audit.calls, Not(IsEmpty())) << result.err;
  // glibc's start-up alone makes calls that 2.6.35 lacks and that are on no
  // reviewed list.
  EXPECT_THAT(audit.violations, Not(IsEmpty()));
  EXPECT_THAT(audit.violations,
              Contains(HasSubstr("not a call of Linux 2.6.35")));
  // And it fails as on the device: glibc's fstat, which opendir makes too,
  // is fstatat64 with AT_EMPTY_PATH once statx is refused, and 2.6.35
  // rejects that flag (EINVAL, 22). The other calls work there.
  VEMO_REQUIRE(result.oldKernel,
               "the emulator " + result.armEmulator +
                   " lacks the 2.6.35 personality");
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "fstat: errno 22\nopendir: errno 22\n");
}

}  // namespace
}  // namespace vemo
