#include "testing/SimTesting.h"

#include <cstdlib>
#include <string>

namespace vemo {
namespace test {

std::string BuildProgramDir() { return VEMO_TEST_PROGRAM_DIR; }

sim::Scenario OnThisBuild(sim::Scenario scenario) {
  if (scenario.programDir.empty()) scenario.programDir = BuildProgramDir();
  const char* chosen = std::getenv("VEMO_UPGRADER");
  if (scenario.upgrader.empty() && chosen != nullptr && *chosen != '\0') {
    scenario.upgrader = chosen;
  }
  return scenario;
}

}  // namespace test
}  // namespace vemo
