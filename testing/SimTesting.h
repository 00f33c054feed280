// For tests that need the device simulator: VEMO_REQUIRE_SIMULATOR() at the
// top of a test skips it, with the reason, where the simulator cannot run,
// and fails it instead when the environment variable CI is set, so a CI
// machine without namespaces cannot pass by skipping.
#ifndef VEMO_TESTING_SIMTESTING_H_
#define VEMO_TESTING_SIMTESTING_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sim/Simulator.h"

#define VEMO_REQUIRE_SIMULATOR()                              \
  do {                                                        \
    std::string vemoSimWhy;                                   \
    if (!::vemo::sim::SimulatorAvailable(&vemoSimWhy)) {      \
      if (std::getenv("CI") != nullptr) {                     \
        FAIL() << vemoSimWhy << " (CI is set: not skipping)"; \
      }                                                       \
      GTEST_SKIP() << vemoSimWhy;                             \
    }                                                         \
  } while (0)

#endif  // VEMO_TESTING_SIMTESTING_H_
