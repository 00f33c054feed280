/*
 * Sorts a fleet's runs into outcome groups in a single pass, keeping the lists of names in run
 * order. Deletions are merged by path in a sorted map and moved out at the end, which gives their
 * byte order; failures are merged by the exact text of their reason.
 */
#include "tools/rehearse/FleetGroups.h"

#include <map>

namespace vemo {
namespace tools {

FleetGroups GroupFleet(const std::vector<ScenarioRun>& runs) {
  FleetGroups groups;
  std::map<std::string, FleetGroups::Deleted> deleted;
  std::map<std::string, std::size_t> reasonAt;
  for (const ScenarioRun& run : runs) {
    switch (run.group) {
      case FleetGroup::kInstalled:
        groups.installed.push_back(run.name);
        break;
      case FleetGroup::kInstalledAfterCleanup:
        groups.installedAfterCleanup.push_back(run.name);
        for (const CleanupDeletion& deletion : run.cleanup) {
          FleetGroups::Deleted& path = deleted[deletion.path];
          path.path = deletion.path;
          ++path.devices;
          path.bytes += deletion.bytes;
          groups.bytesFreed += deletion.bytes;
        }
        break;
      case FleetGroup::kRefusedForSpace:
        groups.refusedForSpace.push_back({run.name, run.bytesShort});
        groups.bytesShort += run.bytesShort;
        break;
      case FleetGroup::kFailed: {
        ++groups.failedCount;
        // emplace leaves a known reason's entry alone, so at.first->second is the right slot
        // either way: reasons A, B, A go to slots 0, 1, 0.
        const auto at = reasonAt.emplace(run.reason, groups.failed.size());
        if (at.second) groups.failed.push_back({run.reason, {}});
        groups.failed[at.first->second].names.push_back(run.name);
        break;
      }
    }
  }
  for (auto& path : deleted) groups.deleted.push_back(std::move(path.second));
  return groups;
}

}  // namespace tools
}  // namespace vemo
