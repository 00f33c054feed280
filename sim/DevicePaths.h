// Fixed paths of the simulated device that the simulator and its stand-in
// programs agree on. The stand-ins run chrooted in the device and write their
// recordings below kRecordDir, which is bind-mounted from a host directory so
// that recording never changes the free space of the device's "/".
#ifndef VEMO_SIM_DEVICEPATHS_H_
#define VEMO_SIM_DEVICEPATHS_H_

namespace vemo {
namespace sim {
namespace paths {

constexpr char kRecordDir[] = "/sim-rec";
// One line per run of the watchdog command: its arguments joined by blanks.
constexpr char kWatchdogRecord[] = "/sim-rec/watchdog";
// One line per SIGINT the service manager received.
constexpr char kSigintRecord[] = "/sim-rec/sigint";
// One line per start of the watchdog feeder: its pid.
constexpr char kFeederRecord[] = "/sim-rec/feeder";
// qemu's system call trace of an upgrader that runs emulated.
constexpr char kSyscallTrace[] = "/sim-rec/syscalls";
// The user-mode emulator that runs an upgrader of another architecture.
constexpr char kEmulator[] = "/sim-emulator";

constexpr char kUpgrader[] = "/usr/sbin/upgrader";
constexpr char kWatchdog[] = "/usr/sbin/watchdog";
constexpr char kServiceManager[] = "/usr/sbin/service-manager";
constexpr char kFillFile[] = "/sim-fill";
constexpr char kDevicePath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace paths
}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_DEVICEPATHS_H_
