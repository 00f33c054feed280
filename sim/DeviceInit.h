// The simulated device's init: pid 1 of the device's pid namespace. It
// mounts /proc, makes the device's root its own (DeviceSeal.h), limits the
// device's processes, starts the service manager, starts the program (or runs
// the callback) and reaps every process until the program has ended, then sends
// its report (InitReport.h) on the supervisor's pipe and exits, which makes the
// kernel kill whatever still runs in the namespace.
#ifndef VEMO_SIM_DEVICEINIT_H_
#define VEMO_SIM_DEVICEINIT_H_

#include <functional>
#include <string>
#include <vector>

#include "sim/InitReport.h"
#include "sim/Scenario.h"

namespace vemo {
namespace sim {

struct InitPlan {
  const Scenario* scenario = nullptr;
  const std::function<int()>* callback = nullptr;  // null: the upgrader
  std::string root;           // host path of the device's "/"
  std::string versionSource;  // host path bound over /proc/version, or empty
  int reportFd = -1;          // where the report goes
  int outFd = -1;             // the run's standard output and error
  int errFd = -1;
  // A datagram socket on which the program's process, before it starts the
  // program, sends one byte: the supervisor learns its pid from the
  // kernel's credentials of that datagram. -1 for none.
  int announceFd = -1;
  // The bytes of the feeder stand-in, by which a live feeder is known
  // whatever its name or path.
  std::string feederBytes;
  // The upgrader runs under the emulator at paths::kEmulator, as an old
  // ARM CPU on the scenario's kernel release, its system calls traced.
  bool emulated = false;
  // Added to every device program's environment: the emulator's settings
  // (ArmEmulatorEnvironment), for the upgrader and every ARM program alike.
  std::vector<std::string> armEnvironment;
};

// Runs init in the calling process, which must be the first process of a
// new pid namespace, and never returns.
[[noreturn]] void RunInit(const InitPlan& plan);

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_DEVICEINIT_H_
