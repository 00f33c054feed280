// A fleet's device states for `upgrade-tool rehearse --scenarios FILE`: a
// JSON object whose "scenarios" array holds one object per device state,
// each with a unique "name" and any of the device options of rehearse
// (schemas/rehearse-scenarios.schema.json describes it).
#ifndef VEMO_TOOLS_REHEARSE_SCENARIOLIST_H_
#define VEMO_TOOLS_REHEARSE_SCENARIOLIST_H_

#include <cstddef>
#include <string>
#include <vector>

#include "tools/rehearse/RehearseOptions.h"

namespace vemo {
namespace tools {

// The most scenarios a list, or a folder of manifests, may hold: a fleet
// larger than this is more than one list's worth of devices to rehearse.
inline constexpr std::size_t kMaxScenarios = 10000;

struct FleetScenario {
  std::string name;
  RehearseOptions options;  // the defaults with the scenario's settings
};

// Reads the list at `path`, in its order. When `path` is a folder, each
// regular file directly in it named NAME.json (a manifest device-state
// wrote) is a scenario NAME whose "state" is that file, in the byte order
// of the names; everything else there is ignored, and a folder with no
// manifest is refused. More than kMaxScenarios is refused in both forms.
// For a list file: each scenario starts from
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
