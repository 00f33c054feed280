// Fixed paths of the simulated device that the simulator and its stand-in
// programs agree on. The stand-ins run chrooted in the device and write their
// recordings below kRecordDir, which is bind-mounted from a host directory so
// that recording never changes the free space of the device's "/".
#ifndef VEMO_SIM_DEVICEPATHS_H_
#define VEMO_SIM_DEVICEPATHS_H_

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace vemo {
namespace sim {
namespace paths {

constexpr char kRecordDir[] = "/sim-rec";

// The abstract socket name (of the device's network namespace) on which the
// watchdog stand-in reports each run to the simulator (HandOffWatch.h).
constexpr char kHandOffSocket[] = "vemo-sim-handoff";

// Fills *address with kHandOffSocket's address and returns its length.
inline socklen_t HandOffAddress(sockaddr_un* address) {
  *address = sockaddr_un();
  address->sun_family = AF_UNIX;
  // Abstract: the name follows a NUL, and has none of its own.
  std::memcpy(address->sun_path + 1, kHandOffSocket,
              sizeof(kHandOffSocket) - 1);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                sizeof(kHandOffSocket));
}

// The records, by name: below kRecordDir in the device, below the host
// directory bound there for the simulator (RecordPath joins them).
// One line per SIGINT the service manager received.
constexpr char kSigintRecord[] = "sigint";
// qemu's system call trace of an upgrader that runs emulated: a FIFO that
// the simulator reads as it is written.
constexpr char kSyscallRecord[] = "syscalls";

inline std::string RecordPath(const std::string& recordDir,
                              const char* record) {
  return recordDir + "/" + record;
}

// The user-mode emulator that runs an upgrader of another architecture.
constexpr char kEmulator[] = "/sim-emulator";
// Where the simulator's own binfmt_misc instance is mounted.
constexpr char kBinfmt[] = "/sim-binfmt";

constexpr char kUpgrader[] = "/usr/sbin/upgrader";
constexpr char kWatchdog[] = "/usr/sbin/watchdog";
constexpr char kServiceManager[] = "/usr/sbin/service-manager";
constexpr char kFillFile[] = "/sim-fill";
constexpr char kDevicePath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace paths
}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_DEVICEPATHS_H_
