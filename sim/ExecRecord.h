// The kernel's record of every program the run executes. The program's
// process installs a seccomp filter before it executes the program, and the
// filter, which nothing it starts can remove, stops each execve of it and
// of every process it starts in the kernel until the supervisor, outside
// the device, has read who makes the call (pid and parent, as the kernel
// has them) and with what (path and arguments), and lets it go on. A busybox
// shell that answers a command with its own applet still executes itself
// under the applet's name, so the record sees it where no stand-in can.
#ifndef VEMO_SIM_EXECRECORD_H_
#define VEMO_SIM_EXECRECORD_H_

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/ScopedFd.h"
#include "sim/Result.h"

namespace vemo {
namespace sim {

class ExecRecord {
 public:
  // In the program's process, before it executes the program: installs the
  // filter and returns its listener, to be handed to the supervisor and
  // closed. An invalid descriptor with *error when the kernel refuses.
  static base::ScopedFd Install(std::string* error);

  // The supervisor's side. Programs that are none of the stand-ins are
  // labelled `label` ("image", "device").
  void SetDeviceLabel(const std::string& label) { deviceLabel_ = label; }
  // A host file that the device runs as a stand-in (bound or copied in).
  void AddStandIn(const std::string& hostPath);
  // The listener that Install returned.
  void Take(base::ScopedFd listener);

  // The listener, for polling; -1 before Take and once every process that
  // the filter covers has gone.
  int Fd() const { return hungUp_ ? -1 : listener_.get(); }

  // Reads and lets go the calls that wait, without blocking: up to a few
  // hundred each time, so that the caller's other work goes on.
  void Answer();

  // Whether a listener was taken.
  bool Recording() const { return listener_.valid(); }

  // The calls in the order they came, the first kMaxCalls of them, and
  // how many came after those.
  static constexpr std::size_t kMaxCalls = 4096;
  // Sets each call's `arm` from its program's file in the device tree
  // `tree` (a host folder), once the run is over: reading it while the run
  // goes on would be an open that the device can see.
  static void MarkArm(const std::string& tree, std::vector<ExecCall>* calls);
  std::vector<ExecCall> TakeCalls() { return std::move(calls_); }
  std::uint64_t Dropped() const { return dropped_; }

 private:
  ExecCall Read(pid_t pid, bool at, std::uint64_t pathAt,
                std::uint64_t argvAt) const;
  void Name(ExecCall* call) const;

  base::ScopedFd listener_;
  bool hungUp_ = false;
  // Buffers of the sizes the running kernel gives its notifications and
  // answers, set once by Take.
  std::vector<unsigned char> request_;
  std::vector<unsigned char> response_;
  std::string deviceLabel_ = "device";
  std::set<std::pair<dev_t, ino_t>> standIns_;
  std::vector<ExecCall> calls_;
  std::uint64_t dropped_ = 0;
};

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_EXECRECORD_H_
