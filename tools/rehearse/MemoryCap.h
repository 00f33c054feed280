// How many simulated devices a fleet may run at once in this machine's
// memory. A device's "/" and RAM disk are tmpfs, held in memory, so each
// device may take its root and RAM-disk sizes, and its processes (the
// runner, the shell's commands, the validator, an emulator for ARM
// programs) beside them; the devices at once stay within 70% of the memory
// the kernel says is available, leaving room for the rest of the machine.
#ifndef VEMO_TOOLS_REHEARSE_MEMORYCAP_H_
#define VEMO_TOOLS_REHEARSE_MEMORYCAP_H_

#include <cstdint>
#include <string>

namespace vemo {
namespace tools {

// A bound on what one device's processes take at most: a few small C
// programs, a shell and, for ARM programs, qemu's translation cache.
inline constexpr std::uint64_t kDeviceProcessBound = 128ull << 20;

// The RAM disk the runner mounts in place of the device's one (its mount
// command's size=45M), which a device may hold beside its root.
inline constexpr std::uint64_t kRemountedRamDisk = 45ull << 20;

// The most one device takes: `rootSize` and the larger of `ramDiskSize` and
// the remounted RAM disk, with kDeviceProcessBound.
std::uint64_t DeviceMemory(std::uint64_t rootSize, std::uint64_t ramDiskSize);

// The devices whose `perDevice` bytes fit in 70% of `available`, rounded
// down; never less than 1, since a fleet runs one device at a time at the
// least. 0 for `perDevice` 0 means no bound: the largest unsigned int.
unsigned int DevicesThatFit(std::uint64_t available, std::uint64_t perDevice);

// MemAvailable, in bytes, from the text of /proc/meminfo. False with *error
// when the line is missing or not "MemAvailable: N kB".
bool ParseMemAvailable(const std::string& meminfo, std::uint64_t* bytes,
                       std::string* error);

// The same, read from /proc/meminfo.
bool ReadMemAvailable(std::uint64_t* bytes, std::string* error);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_REHEARSE_MEMORYCAP_H_
