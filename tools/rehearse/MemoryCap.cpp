/*
 * Computes how many simulated devices fit in memory. DeviceMemory and DevicesThatFit are plain
 * arithmetic on byte counts, while ReadMemAvailable fetches the kernel's text and leaves its
 * checking to ParseMemAvailable, which touches no file. The two readers write *bytes only on
 * success and set *error on failure.
 */
#include "tools/rehearse/MemoryCap.h"

#include <fcntl.h>

#include <algorithm>
#include <limits>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "tools/ToolText.h"

namespace vemo {
namespace tools {

std::uint64_t DeviceMemory(std::uint64_t rootSize, std::uint64_t ramDiskSize) {
  return rootSize + std::max(ramDiskSize, kRemountedRamDisk) +
         kDeviceProcessBound;
}

unsigned int DevicesThatFit(std::uint64_t available, std::uint64_t perDevice) {
  constexpr unsigned int kMost = std::numeric_limits<unsigned int>::max();
  // Must return before the division below, which a zero would break.
  if (perDevice == 0) return kMost;
  // 70% without overflow for any 64-bit figure.
  const std::uint64_t usable = available / 10 * 7 + available % 10 * 7 / 10;
  const std::uint64_t fit = usable / perDevice;
  // 200 MiB available gives 140 MiB usable, and 140 / 256 rounds down to 0.
  if (fit == 0) return 1;
  return fit > kMost ? kMost : static_cast<unsigned int>(fit);
}

bool ParseMemAvailable(const std::string& meminfo, std::uint64_t* bytes,
                       std::string* error) {
  static const std::string kKey = "MemAvailable:";
  // The key counts only at the start of the text or right after a newline; in the second case the
  // position found is the newline's, stepped over below.
  std::string::size_type at = meminfo.compare(0, kKey.size(), kKey) == 0
                                  ? 0
                                  : meminfo.find("\n" + kKey);
  if (at == std::string::npos) {
    *error = "/proc/meminfo has no MemAvailable line";
    return false;
  }
  if (meminfo[at] == '\n') ++at;
  const std::string::size_type end = meminfo.find('\n', at);
  std::string line = meminfo.substr(
      at, end == std::string::npos ? std::string::npos : end - at);
  const std::string::size_type first = line.find_first_not_of(' ', kKey.size());
  const std::string::size_type unit = line.rfind(" kB");
  std::uint64_t kib = 0;
  std::string why;
  // With two spaces and no digits before kB, the first non-space is at 15 and the unit at 14, so
  // no number lies between. The limit given to ParseNumber keeps the shift by 10 from overflowing.
  if (first == std::string::npos || unit == std::string::npos ||
      unit + 3 != line.size() || unit <= first ||
      !ParseNumber(line.substr(first, unit - first),
                   std::numeric_limits<std::uint64_t>::max() >> 10, &kib,
                   &why)) {
    *error = "/proc/meminfo: not \"MemAvailable: N kB\": " + ShowBytes(line);
    return false;
  }
  *bytes = kib << 10;
  return true;
}

bool ReadMemAvailable(std::uint64_t* bytes, std::string* error) {
  const base::ScopedFd fd(open("/proc/meminfo", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    *error = base::SysError("Couldn't open /proc/meminfo");
    return false;
  }
  // The whole file is a few KiB; MemAvailable is near its start.
  char buffer[16384];
  std::size_t got = 0;
  if (!base::ReadFully(fd.get(), buffer, sizeof(buffer), &got)) {
    *error = base::SysError("Couldn't read /proc/meminfo");
    return false;
  }
  // The buffer has no terminating zero, so its length must come from got.
  return ParseMemAvailable(std::string(buffer, got), bytes, error);
}

}  // namespace tools
}  // namespace vemo
