// For tests that need the device simulator: VEMO_REQUIRE_SIMULATOR() at the
// top of a test skips it, with the reason, where the simulator cannot run,
// and fails it instead when the environment variable CI is set, so a CI
// machine without namespaces cannot pass by skipping. VEMO_REQUIRE does the
// same for any other need (ARM programs in the device, the emulator's
// 2.6.35 personality).
#ifndef VEMO_TESTING_SIMTESTING_H_
#define VEMO_TESTING_SIMTESTING_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sim/Simulator.h"

#define VEMO_REQUIRE_SIMULATOR()                      \
  do {                                                \
    std::string vemoSimWhy;                           \
    const bool vemoSimAvailable =                     \
        ::vemo::sim::SimulatorAvailable(&vemoSimWhy); \
    VEMO_REQUIRE(vemoSimAvailable, vemoSimWhy);       \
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
