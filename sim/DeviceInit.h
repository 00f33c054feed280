// The simulated device's init: pid 1 of the device's pid namespace. It
// mounts /proc, starts the service manager, chroots into the device, starts
// the program (or runs the callback) and reaps every process until the
// program has ended, then reports on the supervisor's pipe and exits, which
// makes the kernel kill whatever still runs in the namespace.
#ifndef VEMO_SIM_DEVICEINIT_H_
#define VEMO_SIM_DEVICEINIT_H_

#include <functional>
#include <string>
#include <vector>

#include "sim/Scenario.h"

namespace vemo {
namespace sim {

struct InitPlan {
  const Scenario* scenario = nullptr;
  const std::function<int()>* callback = nullptr;  // null: the upgrader
  std::string root;           // host path of the device's "/"
  std::string recordDir;      // host path of the record directory
  std::string versionSource;  // host path bound over /proc/version, or empty
  int reportFd = -1;          // where the report goes
  // The upgrader runs under the emulator at paths::kEmulator, as an old
  // ARM CPU on the scenario's kernel release, its system calls traced.
  bool emulated = false;
};

struct InitReport {
  bool started = false;  // false: the program could not be started (error)
  bool exited = false;   // ended by exit (value: status) or a signal (value)
  int value = 0;
  bool feederAlive = false;
  bool serviceManagerAlive = false;
  std::vector<std::string> stillRunning;  // names of other live processes
  std::string error;
};

// Runs init in the calling process, which must be the first process of a
// new pid namespace, and never returns.
[[noreturn]] void RunInit(const InitPlan& plan);

// Reads a report that RunInit wrote; false when `text` is not a complete
// report.
bool ParseInitReport(const std::string& text, InitReport* report);

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_DEVICEINIT_H_
