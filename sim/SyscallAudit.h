// Checks qemu's system call trace of a device program against what the
// device's kernel, Linux 2.6.35 on 32-bit ARM EABI, offers: a call it lacks
// fails there with ENOSYS, and a flag it does not know with EINVAL.
#ifndef VEMO_SIM_SYSCALLAUDIT_H_
#define VEMO_SIM_SYSCALLAUDIT_H_

#include <string>
#include <vector>

namespace vemo {
namespace sim {

struct SyscallAudit {
  // Distinct calls seen, sorted: qemu's names, "syscall N" for calls it
  // prints by number.
  std::vector<std::string> calls;
  // One text per distinct offence: a call 2.6.35 lacks that is not on the
  // reviewed list of calls the C library retries with an older one on
  // ENOSYS, or a flag 2.6.35 rejects (AT_EMPTY_PATH, O_PATH) in a call it
  // has. Empty when the program would find everything it asks for.
  std::vector<std::string> violations;
};

// Audits `trace`, qemu's -strace output: lines "PID call(arguments) =
// result" and "PID Unknown syscall N"; other lines are not calls.
SyscallAudit AuditSyscalls(const std::string& trace);

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_SYSCALLAUDIT_H_
