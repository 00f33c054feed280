// Starting and waiting for the run's child processes: the shell commands,
// pkill and the watchdog feeder. A child starts with the default signal mask
// and dispositions (SIGPIPE included), in a process group of its own, so
// that an interrupted wait can end it and everything it started.
#ifndef VEMO_UPGRADER_UTILS_CHILDPROCESS_H_
#define VEMO_UPGRADER_UTILS_CHILDPROCESS_H_

#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

namespace vemo {
namespace upgrader {
namespace utils {

// Sets every signal's disposition to the default and empties the signal
// mask, as a freshly started program expects them; for a child between its
// fork and its exec.
void ResetSignals();

// Starts `program` (looked up on PATH when it holds no slash) with `argv`.
// With `dieWithParent` the child is killed (SIGKILL) when this process
// dies, before or after its exec. Returns the child's pid, or -1 with errno
// set when no child could be made or the child could not execute the
// program (that child is reaped). It returns once the child has executed
// the program (or failed to), but at once when it has no descriptors left
// to learn that with; a child that then cannot execute the program exits
// 127.
pid_t StartChild(const std::string& program,
                 const std::vector<std::string>& argv, bool dieWithParent);

// Waits for the child `pid`: true with its wait status in *status, false
// when the wait failed.
bool WaitForChild(pid_t pid, int* status);

// Kills the child `pid` and the process group it leads (SIGKILL) and reaps
// it.
void KillAndReap(pid_t pid);

// Starts `program` as StartChild does (not dying with this process) and
// waits for it. With `interrupt` given, the wait also ends as soon as
// *interrupt is non-zero (a signal handler of the caller sets it): the
// child's process group is killed and the child reaped. Returns the wait
// status, or -1 when it could not be started, the wait failed or it was
// interrupted.
int RunChild(const std::string& program, const std::vector<std::string>& argv,
             const volatile std::sig_atomic_t* interrupt = nullptr);

// RunChild of "/bin/sh -c command", as system() runs a command line.
int RunShellCommand(const std::string& command,
                    const volatile std::sig_atomic_t* interrupt = nullptr);

}  // namespace utils
}  // namespace upgrader
}  // namespace vemo

#endif  // VEMO_UPGRADER_UTILS_CHILDPROCESS_H_
