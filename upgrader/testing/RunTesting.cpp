/*
 * Packs container files, places them under /tmp/ramdisk of a simulated device and checks how the
 * simulated run ended. A test passes the bytes from PackContainer to DeviceWith, runs the scenario
 * with RunOrFail and gives the result to one of the ExpectHandOff checks.
 */
#include "upgrader/testing/RunTesting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "sim/Simulator.h"

namespace vemo {
namespace upgrader {
namespace testing {

std::string AsString(const upgradeFile::ContainerBytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string PackContainer(const std::string& validator,
                          const std::string& kernelImage,
                          const std::string& database, std::size_t count) {
  std::vector<std::string> payloads = {"inner file 0", "inner file 1",
                                       validator, kernelImage, database};
  // Cuts or pads the list to count: 3 keeps the two inner files and the validator, 6 adds an empty
  // sixth payload.
  payloads.resize(count);
  return AsString(upgradeFile::ContainerBuilder(payloads).Build());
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
  // A function returning a value cannot use ASSERT, so a failed run is recorded and its result
  // still goes back to the test.
  EXPECT_TRUE(sim::Run(scenario, &result, &error)) << error;
  EXPECT_FALSE(result.timedOut);
  return result;
}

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

}  // namespace testing
}  // namespace upgrader
}  // namespace vemo
