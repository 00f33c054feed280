/*
 * Chooses the host ids that stand behind the device's ids and formats them as id map text. For a
 * caller other than root, DeviceIdMaps maps that caller alone; for root, SubordinateBase searches
 * the uid and the gid file separately, so the two bases can differ. Lines it cannot use are
 * skipped, not reported, and a fixed base ends the search.
 */
#include "sim/IdMaps.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "sim/SysIo.h"

namespace vemo {
namespace sim {

namespace {

// Ten digits are at most 9999999999, which cannot overflow 64 bits but can exceed 32, so callers
// check the range. *value is written only on success.
bool ParseId(const std::string& text, std::uint64_t* value) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = number;
  return true;
}

std::string Map(std::uint32_t inside, std::uint32_t outside,
                std::uint32_t count) {
  return std::to_string(inside) + " " + std::to_string(outside) + " " +
         std::to_string(count) + "\n";
}

}  // namespace

std::uint32_t SubordinateBase(const std::string& fileText,
                              const std::string& name, std::uint32_t id) {
  for (const std::string& line : SplitLines(fileText)) {
    const std::string::size_type first = line.find(':');
    // A missing first colon is passed on as npos, so the one test below covers both colons.
    const std::string::size_type second =
        first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string owner = line.substr(0, first);
    std::uint64_t ownerId = 0;
    if (owner != name && !(ParseId(owner, &ownerId) && ownerId == id)) {
      continue;
    }
    std::uint64_t base = 0;
    std::uint64_t count = 0;
    if (!ParseId(line.substr(first + 1, second - first - 1), &base) ||
        !ParseId(line.substr(second + 1), &count)) {
      continue;
    }
    // Host id 0 inside the range would make device files of some uid
    // host root's; the map must also fit in 32 bits.
    if (base == 0 || count < kMappedIds || base + kMappedIds > 0xffffffffull) {
      continue;
    }
    // The cast loses nothing: a base of 4294960000 plus 65536 is 4295025536, above 4294967295, and
    // was skipped above.
    return static_cast<std::uint32_t>(base);
  }
  return kFallbackHostBase;
}

IdMaps DeviceIdMaps(std::uint32_t uid, std::uint32_t gid) {
  IdMaps maps;
  if (uid != 0) {
    // An unprivileged caller can map only itself.
    maps.uidMap = Map(0, uid, 1);
    maps.gidMap = Map(0, gid, 1);
    maps.hostRootUid = uid;
    maps.hostRootGid = gid;
    return maps;
  }
  std::string name = "root";
  // Without a passwd entry for uid 0 the name stays "root".
  if (const passwd* entry = getpwuid(0)) name = entry->pw_name;
  maps.hostRootUid = SubordinateBase(ReadFile("/etc/subuid", 1 << 20), name, 0);
  maps.hostRootGid = SubordinateBase(ReadFile("/etc/subgid", 1 << 20), name, 0);
  maps.uidMap = Map(0, maps.hostRootUid, kMappedIds);
  maps.gidMap = Map(0, maps.hostRootGid, kMappedIds);
  return maps;
}

}  // namespace sim
}  // namespace vemo
