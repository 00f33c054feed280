// The device simulator: builds a fresh simulated device from a Scenario and
// runs the real upgrader, or a callback, inside it.
//
// The device is a fresh user + mount + pid namespace in which the simulator
// is root, with "/" a size-limited tmpfs holding a small device tree (busybox
// tools, the host's dash as /bin/sh, procps' pkill: copies, made from
// descriptors the caller opened, as are the upgrader and the stand-ins; the
// host libraries they need bound read-only), "/tmp/ramdisk/" as its own
// tmpfs listed in /etc/fstab, /proc mounted with the scenario's kernel text
// as /proc/version, a syslog socket at /dev/log that records each sender,
// and stand-ins for the watchdog command (seen from outside as it runs), the
// service manager and the watchdog feeder. Nothing of the host is changed or
// reachable: every mount lives and dies with the namespace. There is no
// fallback to running on the host.
//
// Each function returns false with a reason in *error when the device could
// not be built or the run could not be started; a program that fails, is
// killed or times out is a successful simulation whose Result says so.
// *result is only written on success.
//
// Every planted host file is held open until the device is built, so while
// a run starts, the calling process's soft limit on open files is raised to
// its hard limit: threads of one process must not start runs at once. The
// device's programs, and the caller once the run has started, have the
// limit as it was.
#ifndef VEMO_SIM_SIMULATOR_H_
#define VEMO_SIM_SIMULATOR_H_

#include <functional>
#include <string>

#include "sim/Result.h"
#include "sim/Scenario.h"

namespace vemo {
namespace sim {

// Runs "/usr/sbin/upgrader" with scenario.argv in a device built from
// `scenario`, chrooted, as pid 2 of the device's pid namespace.
bool Run(const Scenario& scenario, Result* result, std::string* error);

// Runs `callback` in a forked child chrooted in a device built from
// `scenario` (argv, feeder and program directory aside), with standard
// output and error captured. Its return value is the exit status. The
// callback runs in another process: anything it changes in memory, gtest
// assertions included, is lost; report through the return value, standard
// output or the device's files.
bool RunFunction(const Scenario& scenario, const std::function<int()>& callback,
                 Result* result, std::string* error);

// Whether the simulator can run here: namespaces, mounts and every host
// program it needs, the stand-ins looked for in `programDir`. The answer is
// worked out once per process and program directory.
bool SimulatorAvailable(std::string* why, const std::string& programDir);

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_SIMULATOR_H_
