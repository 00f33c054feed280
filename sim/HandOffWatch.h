// Where the device's watchdog command reports that it ran. The stand-in at
// /usr/sbin/watchdog connects to an abstract socket of the device's network
// namespace, which the device can neither remove nor replace, and waits
// until the supervisor has looked at it. A call counts only when what the
// kernel says of the caller, read from outside the device, makes it the
// stand-in itself (known by its bytes, not its path), run by the program's
// own process, directly or through the shell that process started: a file
// the device can write, or a program of its own at that path, is never
// evidence.
#ifndef VEMO_SIM_HANDOFFWATCH_H_
#define VEMO_SIM_HANDOFFWATCH_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/ScopedFd.h"

namespace vemo {
namespace sim {

class HandOffWatch {
 public:
  // Listens on paths::kHandOffSocket. False with *error when it cannot.
  bool Listen(std::string* error);

  // The listening socket, for polling; -1 before Listen.
  int Fd() const { return listener_.get(); }

  // The bytes of the watchdog stand-in and of the device's shell.
  void SetPrograms(std::string watchdog, std::string shell);

  // Takes every caller that is waiting, without blocking, and lets it go.
  void Accept();

  // The arguments of each call that counts, joined by blanks, in the order
  // they came; `program` is the host pid of the program's process (0:
  // unknown, and then none counts). *refused gets one line for each caller
  // that does not count, saying why.
  std::vector<std::string> Calls(pid_t program,
                                 std::vector<std::string>* refused) const;

  // Whether the program's process (host pid `program`) had a tracer while
  // a caller waited: the program is then blocked in the hand-off, so this is
  // seen whatever the timing.
  bool ProgramTraced(pid_t program) const;

 private:
  // What was seen of one caller while it waited.
  struct Caller {
    bool isWatchdog = false;
    pid_t parent = 0;
    pid_t parentTracer = 0;
    bool parentIsShell = false;
    pid_t grandparent = 0;
    pid_t grandparentTracer = 0;
    std::string arguments;
  };

  base::ScopedFd listener_;
  std::string watchdog_;
  std::string shell_;
  std::vector<Caller> callers_;
};

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_HANDOFFWATCH_H_
