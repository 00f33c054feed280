// The id maps of the simulator's user namespace. Device uid 0 is never host
// uid 0: run as root, the device's ids 0..65535 are an unprivileged host
// range, root's first range of /etc/subuid (and /etc/subgid) that is large
// enough, else a fixed high range; run as another user, device root is that
// user and the only id mapped.
#ifndef VEMO_SIM_IDMAPS_H_
#define VEMO_SIM_IDMAPS_H_

#include <cstdint>
#include <string>

namespace vemo {
namespace sim {

// Ids a root run maps: 0..kMappedIds-1.
constexpr std::uint32_t kMappedIds = 65536;
// The host range used when the subordinate id file names none for root.
constexpr std::uint32_t kFallbackHostBase = 2000000000u;

struct IdMaps {
  std::string uidMap;  // the text written to /proc/PID/uid_map
  std::string gidMap;
  // Host ids of device root, which own the run's host directory.
  std::uint32_t hostRootUid = 0;
  std::uint32_t hostRootGid = 0;
};

// The first base of a range of at least kMappedIds ids for user `name`
// (or its numeric id `id`) in the text of a subordinate id file
// ("name:base:count" lines); kFallbackHostBase when there is none. A range
// that reaches host id 0 or wraps past 2^32 is never taken.
std::uint32_t SubordinateBase(const std::string& fileText,
                              const std::string& name, std::uint32_t id);

// The maps for a caller with effective ids `uid` and `gid`, reading
// /etc/subuid and /etc/subgid when uid is 0.
IdMaps DeviceIdMaps(std::uint32_t uid, std::uint32_t gid);

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_IDMAPS_H_
