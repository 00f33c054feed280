// The devices of a fleet by how they came out (FleetGroup), summed for the
// reports: the table's section after the rows and the JSON's "groups".
#ifndef VEMO_TOOLS_REHEARSE_FLEETGROUPS_H_
#define VEMO_TOOLS_REHEARSE_FLEETGROUPS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/rehearse/FleetReport.h"

namespace vemo {
namespace tools {

struct FleetGroups {
  // A path the cleanup deleted: on how many devices, and the bytes of the
  // regular files it freed on all of them.
  struct Deleted {
    std::string path;
    std::size_t devices = 0;
    std::uint64_t bytes = 0;
  };
  struct Short {
    std::string name;
    std::uint64_t bytes = 0;
  };
  struct Reason {
    std::string reason;
    std::vector<std::string> names;
  };

  std::vector<std::string> installed;              // names, in run order
  std::vector<std::string> installedAfterCleanup;  // names, in run order
  std::vector<Deleted> deleted;                    // in byte order of path
  std::uint64_t bytesFreed = 0;  // what the installed group's cleanup freed
  std::vector<Short> refusedForSpace;  // in run order
  std::uint64_t bytesShort = 0;        // summed over refusedForSpace
  std::vector<Reason> failed;  // by reason, in the order first met
  std::size_t failedCount = 0;
};

// Sums `runs` by their group. Only the deletions of devices that installed
// after a cleanup count: a refused device's are beside its bytes short.
FleetGroups GroupFleet(const std::vector<ScenarioRun>& runs);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_REHEARSE_FLEETGROUPS_H_
