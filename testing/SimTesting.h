// For tests that need the device simulator: VEMO_REQUIRE_SIMULATOR() at the
// top of a test skips it, with the reason, where the simulator cannot run,
// and fails it instead when the environment variable CI is set, so a CI
// machine without namespaces cannot pass by skipping. VEMO_REQUIRE does the
// same for any other need (ARM programs in the device, the emulator's
// 2.6.35 personality). OnThisBuild gives a scenario the build's programs:
// the simulator itself knows no build.
#ifndef VEMO_TESTING_SIMTESTING_H_
#define VEMO_TESTING_SIMTESTING_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sim/Scenario.h"
#include "sim/Simulator.h"

namespace vemo {
namespace test {

// The build's program directory (its bin/): the stand-ins, the upgrader and
// the emulator the tests run.
std::string BuildProgramDir();

// `scenario` as the tests run it: on the build's programs unless it names
// a program directory, and with the upgrader $VEMO_UPGRADER names unless it
// names its own, so that a whole suite can be pointed at the device build.
sim::Scenario OnThisBuild(sim::Scenario scenario);

}  // namespace test
}  // namespace vemo

#define VEMO_REQUIRE_SIMULATOR()                                   \
  do {                                                             \
    std::string vemoSimWhy;                                        \
    const bool vemoSimAvailable = ::vemo::sim::SimulatorAvailable( \
        &vemoSimWhy, ::vemo::test::BuildProgramDir());             \
    VEMO_REQUIRE(vemoSimAvailable, vemoSimWhy);                    \
  } while (0)

// The same for anything else a test needs of this machine: skips the test
// with `why` unless `available`, and fails it instead under CI.
#define VEMO_REQUIRE(available, why)                     \
  do {                                                   \
    if (!(available)) {                                  \
      if (std::getenv("CI") != nullptr) {                \
        FAIL() << (why) << " (CI is set: not skipping)"; \
      }                                                  \
      GTEST_SKIP() << (why);                             \
    }                                                    \
  } while (0)

#endif  // VEMO_TESTING_SIMTESTING_H_
