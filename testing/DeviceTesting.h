// Test helpers for code that touches fixed device paths: such code runs only
// chrooted in a simulated device, never on the host.
#ifndef VEMO_TESTING_DEVICETESTING_H_
#define VEMO_TESTING_DEVICETESTING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim/Result.h"
#include "sim/Scenario.h"
#include "sim/Simulator.h"
#include "testing/SimTesting.h"

namespace vemo {
namespace test {

// Runs `callback` in a device built from `scenario`. Succeeds only when the
// device could be built and the callback exited with status 0 in time;
// *result then holds what it printed and which device files it deleted.
inline ::testing::AssertionResult RunInDevice(
    const sim::Scenario& scenario, const std::function<int()>& callback,
    sim::Result* result) {
  std::string error;
  if (!sim::RunFunction(OnThisBuild(scenario), callback, result, &error)) {
    return ::testing::AssertionFailure() << "simulator: " << error;
  }
  if (result->timedOut) {
    return ::testing::AssertionFailure() << "timed out; stdout so far:\n"
                                         << result->out;
  }
  if (!result->exited || result->exitStatus != 0) {
    return ::testing::AssertionFailure()
           << "callback ended with status " << result->exitStatus << " signal "
           << result->termSignal << "; stderr:\n"
           << result->err;
  }
  return ::testing::AssertionSuccess();
}

inline sim::PlantedFile Dated(sim::PlantedFile file, std::int64_t mtime) {
  file.mtime = mtime;
  return file;
}

inline sim::PlantedFile ReadOnly(sim::PlantedFile file) {
  file.readOnlyBind = true;
  return file;
}

// The paths of all `groups` together, sorted as sim::Result lists them.
inline std::vector<std::string> SortedPaths(
    std::initializer_list<std::vector<std::string>> groups) {
  std::vector<std::string> all;
  for (const auto& group : groups) {
    all.insert(all.end(), group.begin(), group.end());
  }
  std::sort(all.begin(), all.end());
  return all;
}

// Lines joined, each with its end of line.
inline std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace test
}  // namespace vemo

#endif  // VEMO_TESTING_DEVICETESTING_H_
