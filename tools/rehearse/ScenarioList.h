// A fleet's device states for `upgrade-tool rehearse --scenarios FILE`: a
// JSON object whose "scenarios" array holds one object per device state,
// each with a unique "name" and any of the device options of rehearse
// (schemas/rehearse-scenarios.schema.json describes it).
#ifndef VEMO_TOOLS_REHEARSE_SCENARIOLIST_H_
#define VEMO_TOOLS_REHEARSE_SCENARIOLIST_H_

#include <string>
#include <vector>

#include "tools/rehearse/RehearseOptions.h"

namespace vemo {
namespace tools {

struct FleetScenario {
  std::string name;
  RehearseOptions options;  // the defaults with the scenario's settings
};

// Reads the list at `path`, in its order. Each scenario starts from
// `defaults` (the command line's options); relative "plant", "upgrader"
// and "rootImage" paths are taken from the list's folder. A key given twice in
// one object, at any depth, is refused. False with *error, which opens with
// "PATH:LINE:COLUMN: " of the byte, key or item at fault (the column counts
// characters) and names the scenario and key; *scenarios is then untouched.
bool LoadScenarioList(const std::string& path, const RehearseOptions& defaults,
                      std::vector<FleetScenario>* scenarios,
                      std::string* error);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_REHEARSE_SCENARIOLIST_H_
