/*
 * Puts containers and files on a simulated device, runs the upgrader there and checks the state it
 * leaves behind. Container bytes from PackContainer go into a scenario through DeviceWith,
 * RunOrFail turns that into a result, and the ExpectHandOff checks judge it. The helpers that
 * depend on the build all start from VEMO_UPGRADER: when it names a 32-bit ARM program, they use
 * the programs in its folder, otherwise the host's. Failed checks are non-fatal gtest
 * expectations, so a test carries on after one.
 */
#include "testing/RunTesting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/ElfProgram.h"
#include "sim/Simulator.h"
#include "sim/SyscallAudit.h"
#include "testing/DeviceTesting.h"
#include "testing/SimTesting.h"

namespace vemo {
namespace test {

std::string AsString(const test::ContainerBytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string PackContainer(const std::string& validator,
                          const std::string& kernelImage,
                          const std::string& database, std::size_t count) {
  std::vector<std::string> payloads = {"inner file 0", "inner file 1",
                                       validator, kernelImage, database};
  // A count below 5 drops inner files from the end, so 3 keeps the two plain ones and the
  // validator; a count above 5 adds empty ones.
  payloads.resize(count);
  return AsString(test::ContainerBuilder(payloads).Build());
}

std::vector<sim::PlantedFile> CleanupDeviceFiles() {
  return {
      sim::SizedFile("/usr/share/gtk-doc/html/index.html", kMiB),
      sim::SizedFile("/tmp/file-copy", kMiB),
      sim::SizedFile("/lib/modules/2.6.35.3/kernel/fs.ko", kMiB),
      sim::SizedFile("/lib/modules/2.6.35.3-00227-geccd148/kernel/fs.ko", kMiB),
      test::Dated(sim::SizedFile("/var/log/messages.1.gz", kMiB), 100),
      test::Dated(sim::SizedFile("/home/logs/log-00000.txt.gz", kMiB), 200),
      test::Dated(sim::SizedFile("/var/log/syslog.1.gz", kMiB), 300),
      sim::SizedFile("/usr/bin/rsync", kMiB, 0755),
      sim::SizedFile("/usr/share/doc/README", 100),
      sim::SizedFile("/var/log/messages", 100),
  };
}

sim::Scenario DeviceWith(const std::string& container,
                         const std::string& name) {
  sim::Scenario scenario;
  scenario.files.push_back(sim::File("/tmp/ramdisk/" + name, container));
  return scenario;
}

sim::Result RunOrFail(const sim::Scenario& scenario) {
  sim::Result result;
  std::string error;
  EXPECT_TRUE(sim::Run(test::OnThisBuild(scenario), &result, &error)) << error;
  EXPECT_FALSE(result.timedOut);
  // A run that left no system call trace is not audited.
  if (!result.syscallTrace.empty()) {
    const sim::SyscallAudit audit = sim::AuditSyscalls(result.syscallTrace);
    EXPECT_THAT(audit.violations, ::testing::IsEmpty());
    if (const char* report = std::getenv("VEMO_SYSCALL_REPORT")) {
      // Appending lets the calls of successive runs gather in one report.
      std::FILE* file = std::fopen(report, "a");
      if (file != nullptr) {
        for (const std::string& call : audit.calls) {
          std::fprintf(file, "%s\n", call.c_str());
        }
        std::fclose(file);
      }
    }
  }
  return result;
}

std::string UpgraderUnderTest() {
  const char* upgrader = std::getenv("VEMO_UPGRADER");
  return upgrader != nullptr ? upgrader : "";
}

// The folder keeps its trailing slash, so "/b/arm/upgrader" gives "/b/arm/" and callers append a
// file name directly. Empty means that no readable 32-bit ARM program is under test.
std::string DeviceBuildDir() {
  const std::string upgrader = UpgraderUnderTest();
  sim::ElfProgram program;
  std::string why;
  if (upgrader.empty() || !sim::ReadElfProgram(upgrader, &program, &why) ||
      !program.arm32) {
    return std::string();
  }
  return upgrader.substr(0, upgrader.rfind('/') + 1);
}

std::string DeviceStateUnderTest() {
  const std::string dir = DeviceBuildDir();
  return (dir.empty() ? BuildProgramDir() + "/" : dir) + "device-state";
}

// Error texts can differ between C libraries, so for a device build the text comes from its own
// errno-text program, run under qemu, and not from the host's strerror.
std::string RunnerErrorText(int error) {
  const std::string dir = DeviceBuildDir();
  if (dir.empty()) return std::strerror(error);
  const std::string command =
      "qemu-arm-static " + dir + "errno-text " + std::to_string(error);
  std::FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  if (pipe != nullptr) {
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) text += buffer;
    pclose(pipe);
  }
  // Only one newline, the one ending the output, is dropped.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  EXPECT_FALSE(text.empty()) << "no text from " << command;
  return text;
}

// The double slash is part of the text compared, so it must stay.
std::string SkippedLine(const std::string& name) {
  return "3 Skipping upgrade file not owned by root alone: /tmp/ramdisk//" +
         name + "\n";
}

sim::PlantedFile OtherUsers(sim::PlantedFile file) {
  file.uid = 1000;
  file.gid = 1000;
  return file;
}

// Whether or not the feeder was started, it must not be alive at the end.
void ExpectHandOff(const sim::Result& result, bool feederStarted) {
  EXPECT_EQ(result.sigintCount, 1);
  EXPECT_EQ(result.feederStarted, feederStarted);
  EXPECT_FALSE(result.feederAlive);
  EXPECT_TRUE(result.serviceManagerAlive);
  EXPECT_THAT(result.stillRunning, ::testing::IsEmpty());
  EXPECT_THAT(result.watchdogCalls, ::testing::ElementsAre(kWatchdogCall));
}

void ExpectHandOffDeleting(const sim::Result& result,
                           const std::string& feeder) {
  ExpectHandOff(result);
  EXPECT_TRUE(result.WasDeleted(feeder)) << feeder;
}

}  // namespace test
}  // namespace vemo
