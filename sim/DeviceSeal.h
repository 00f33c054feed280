// The walls of the simulated device: its own namespaces, its own root and a
// process limit. Each returns false with *error on the first step that
// fails and leaves what it did so far (it goes with the namespaces).
#ifndef VEMO_SIM_DEVICESEAL_H_
#define VEMO_SIM_DEVICESEAL_H_

#include <string>

namespace vemo {
namespace sim {

// Processes (threads included) that the device's ids may run at once.
constexpr int kDeviceProcessLimit = 128;

// Unshares the user, mount, network, IPC, UTS and cgroup namespaces of the
// calling process, first dropping its supplementary groups when it is root
// on the host (they would stay host groups inside).
bool UnshareDeviceNamespaces(std::string* error);

// Once the id maps are written: takes the namespace's uid and gid 0, brings
// the new network namespace's loopback up and sets no_new_privs.
bool BecomeDeviceRoot(std::string* error);

// Moves the calling process into a mount namespace of its own whose root is
// `root`, a mount point, and unmounts the host's tree from it. `putOld` is a
// device path below `root` that is a mount point of its own, where the
// host's tree is put on the way out.
bool EnterDeviceRoot(const std::string& root, const std::string& putOld,
                     std::string* error);

// Caps the processes of the caller's user (in its user namespace) at
// kDeviceProcessLimit.
bool LimitDeviceProcesses(std::string* error);

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_DEVICESEAL_H_
