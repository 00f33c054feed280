// Builds the tree of a simulated device below a host directory that is the
// device's "/". Runs inside the simulator's user and mount namespaces (its
// mounts must never reach the host's namespace).
#ifndef VEMO_SIM_DEVICEBUILDER_H_
#define VEMO_SIM_DEVICEBUILDER_H_

#include <sys/resource.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ScopedFd.h"
#include "sim/ArmEmulation.h"
#include "sim/Scenario.h"

namespace vemo {
namespace sim {

// Host files that the device is made of.
struct HostTools {
  std::string busybox;
  std::string shell;  // dash: looks commands up on PATH, no built-in watchdog
  std::string pkill;
  std::string watchdog;  // the stand-ins of sim/standins
  std::string serviceManager;
  std::string feeder;
  std::string upgrader;  // empty when only callbacks are run
  // Runs 32-bit ARM programs: the upgrader when it is one (then bound at
  // paths::kEmulator) and, through binfmt_misc, every other.
  ArmEmulator arm;
  bool upgraderIsArm = false;
  // Host library directories and files, bound read-only at the same path.
  std::vector<std::string> libraries;
  // Device ids below this are mapped in the simulator's user namespace
  // (sim/IdMaps.h): a root image's owners at or above it become root.
  std::uint32_t mappedIds = 1;
  // Descriptors of the host files the device is made of, by host path: the
  // programs above and the planted files' sources, opened with the caller's
  // rights before the device's user takes over (OpenSources).
  std::map<std::string, base::ScopedFd> sources;
  // The limit on open files as it was before OpenSources raised it, while
  // it is raised.
  std::optional<rlimit> openFileLimit;
};

// Finds the tools in `programDir` (a build's or an installed tree's program
// directory; empty is an error) and on the host. `upgrader` is the
// upgrader's host path, or empty for programDir's. With `needUpgrader`
// false the upgrader is not looked for. Returns false, naming what is
// missing, when any is absent (an ARM emulator only when the upgrader is an
// ARM program).
bool FindHostTools(const std::string& programDir, const std::string& upgrader,
                   bool needUpgrader, HostTools* tools, std::string* error);

// Opens every program of *tools, the scenario's root image and the host
// source of every planted file of `scenario` into tools->sources. They stay
// open together until CloseSources, so the process's soft limit on open files
// is raised to its hard limit first. False with *error naming the first that
// cannot be read, and how many the plant needs when the limit is what stops it.
bool OpenSources(const Scenario& scenario, HostTools* tools,
                 std::string* error);

// Closes the descriptors of tools->sources and puts the limit on open files
// back as it was before OpenSources, in this process: the device's programs
// get the limit their caller had. False with *error when it cannot.
bool CloseSources(HostTools* tools, std::string* error);

// Device paths that belong to the simulator rather than to the device: the
// file-tree snapshots leave them out.
std::vector<std::string> SimulatorPaths(const HostTools& tools);

// The device's programs are copies, kept in a tmpfs of the simulator's at a
// store directory outside the device's "/" and bound into the device from
// there: the copy of the program `name` ("upgrader", "emulator", ...).
std::string StoredProgram(const std::string& storeDir, const char* name);

// Builds the device below `root`, which must be an empty directory: copies
// the programs of `tools` from their descriptors into a tmpfs mounted at
// `storeDir`, mounts "/" as a tmpfs at `root`, lays out the device tree (or
// the scenario's root image, whose every folder on the way to a path of the
// simulator's must then be a real one: a link there is refused), the
// programs, the RAM disk and the planted files, binds `recordDir` at the
// record directory. Returns false with *error on the first step that
// fails; what was built so far stays (it is thrown away with the namespace).
bool BuildDevice(const Scenario& scenario, const HostTools& tools,
                 const std::string& root, const std::string& recordDir,
                 const std::string& storeDir, std::string* error);

// Fills "/" so that exactly scenario.freeBytes are free, when it is set.
// Called last, after everything else that takes space on "/".
bool FillRoot(const Scenario& scenario, const std::string& root,
              std::string* error);

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_DEVICEBUILDER_H_
