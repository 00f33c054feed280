#include "sim/DeviceSeal.h"

#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "base/ScopedFd.h"
#include "base/SysError.h"

namespace vemo {
namespace sim {

using base::ScopedFd;
using base::SysError;

bool UnshareDeviceNamespaces(std::string* error) {
  if (geteuid() == 0 && setgroups(0, nullptr) != 0) {
    *error = SysError("drop the supplementary groups");
    return false;
  }
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC |
              CLONE_NEWUTS | CLONE_NEWCGROUP) != 0) {
    *error = SysError("unshare the device's namespaces");
    return false;
  }
  return true;
}

bool BecomeDeviceRoot(std::string* error) {
  // The caller's host uid is not mapped when it is root: it becomes the
  // mapped root here. Changing the uid makes the process undumpable, which
  // would hide its /proc entries from itself and its children.
  if (setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
    *error = SysError("become root of the user namespace");
    return false;
  }
  prctl(PR_SET_DUMPABLE, 1);
  ScopedFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request;
  std::memset(&request, 0, sizeof(request));
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!sock.valid() || ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) {
    *error = SysError("read the flags of the device's loopback");
    return false;
  }
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) {
    *error = SysError("bring the device's loopback up");
    return false;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    *error = SysError("set no_new_privs");
    return false;
  }
  return true;
}

bool EnterDeviceRoot(const std::string& root, const std::string& putOld,
                     std::string* error) {
  // A mount namespace of its own, so that the supervisor keeps the host's
  // tree. The device's mounts are shared with the supervisor's copy of
  // them, so the mounts the run makes are seen there; pivot_root refuses a
  // shared mount as the place of the old root, so that one is made private.
  const std::string oldRoot = root + putOld;
  if (unshare(CLONE_NEWNS) != 0) {
    *error = SysError("unshare the device's mount namespace");
    return false;
  }
  if (mount(nullptr, oldRoot.c_str(), nullptr, MS_PRIVATE, nullptr) != 0) {
    *error = SysError("make " + oldRoot + " private");
    return false;
  }
  if (syscall(SYS_pivot_root, root.c_str(), oldRoot.c_str()) != 0) {
    *error = SysError("pivot_root into " + root);
    return false;
  }
  if (chdir("/") != 0) {
    *error = SysError("chdir /");
    return false;
  }
  // Detached, the host's tree is gone from this namespace at once, and what
  // was mounted at putOld is uncovered again.
  if (umount2(putOld.c_str(), MNT_DETACH) != 0) {
    *error = SysError("unmount the host's tree at " + putOld);
    return false;
  }
  return true;
}

bool LimitDeviceProcesses(std::string* error) {
  // A process limit is counted per user of the user namespace, so it holds
  // a fork bomb of device root without touching the host's users; it binds
  // because device root is never host root, which the kernel exempts.
  const rlimit limit = {kDeviceProcessLimit, kDeviceProcessLimit};
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
    *error = SysError("limit the device's processes");
    return false;
  }
  return true;
}

}  // namespace sim
}  // namespace vemo
