#include "upgrader/utils/ChildProcess.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/TerminatingSignals.h"

namespace vemo {
namespace upgrader {
namespace utils {

namespace {

void NoteChild(int) {}

// EAGAIN and ENOMEM are fork's "not now": a limit on processes, or memory
// for the child's tables, reached for the moment. A child lost to them
// would be a lost shell command or, at the end of the run, a lost watchdog
// command, so a few more tries follow.
pid_t ForkRetrying() {
  for (int attempt = 1;; ++attempt) {
    const pid_t pid = fork();
    if (pid >= 0 || (errno != EAGAIN && errno != ENOMEM) || attempt == 5) {
      return pid;
    }
    struct timespec pause = {0, 100 * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
}

}  // namespace

// What a program expects to start with, whatever its parent had set: an
// ignored signal, SIGPIPE above all, stays ignored across exec otherwise.
// The dispositions go first, so that a signal pending when the mask opens
// meets the default action rather than a handler the caller installed.
void ResetSignals() {
  for (int sig = 1; sig < NSIG; ++sig) std::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

pid_t StartChild(const std::string& program,
                 const std::vector<std::string>& argv, bool dieWithParent) {
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  // The child's end closes on a successful exec (close-on-exec) and the
  // parent waits for that, as posix_spawn does: when this returns, the
  // program runs (or could not be run), and a kill of the child right after
  // finds the program, not a copy of the caller on its way to it.
  // Without the pipe (no descriptor left, say) the child is started all
  // the same, and this returns without waiting for its exec: a command,
  // the watchdog command above all, is not to be lost to that.
  int started[2] = {-1, -1};
  if (pipe2(started, O_CLOEXEC) != 0) started[0] = started[1] = -1;
  const pid_t parent = getpid();
  const pid_t pid = ForkRetrying();
  if (pid != 0) {
    if (started[1] >= 0) close(started[1]);
    ssize_t told = 0;
    char error = 0;
    if (pid > 0) {
      // Both sides set the group, so it is in place whichever runs first.
      setpgid(pid, pid);
      do {
        told = started[0] >= 0 ? read(started[0], &error, 1) : 0;
      } while (told < 0 && errno == EINTR);
    }
    if (started[0] >= 0) close(started[0]);
    // The child wrote its exec's errno: no program runs, and the child is
    // reaped here, so the caller sees a start that failed.
    if (told == 1) {
      int ignored = 0;
      WaitForChild(pid, &ignored);
      errno = error;
      return -1;
    }
    return pid;
  }
  if (started[0] >= 0) close(started[0]);
  setpgid(0, 0);
  if (dieWithParent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the request was made is not noticed by it.
    if (getppid() != parent) _exit(127);
  }
  ResetSignals();
  execvp(program.c_str(), args.data());
  const char failed = static_cast<char>(errno > 0 && errno < 128 ? errno : EIO);
  if (started[1] >= 0 && write(started[1], &failed, 1) < 0) {
    // Nothing more to tell: the exit status says it.
  }
  _exit(127);
}

void KillAndReap(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int ignored = 0;
  WaitForChild(pid, &ignored);
}

bool WaitForChild(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// SIGCHLD and the interrupting signals (every terminating one the caller
// may catch) are blocked from before the fork to the end of the wait, and
// taken one at a time with sigwaitinfo: the child's end cannot slip by
// unseen, and the wait makes the same calls whether the child ends before
// it begins or long after. An interrupting signal taken that way is raised
// again once the child is killed, for the caller's handler to see when the
// mask opens.
int RunChild(const std::string& program, const std::vector<std::string>& argv,
             const volatile std::sig_atomic_t* interrupt) {
  int status = 0;
  if (interrupt == nullptr) {
    const pid_t pid = StartChild(program, argv, false);
    return pid >= 0 && WaitForChild(pid, &status) ? status : -1;
  }
  // A handler of its own, so that a SIGCHLD the caller ignores (which
  // would have the kernel reap the child unasked) is still delivered.
  struct sigaction noteChild = {};
  noteChild.sa_handler = NoteChild;
  sigemptyset(&noteChild.sa_mask);
  struct sigaction previous;
  sigaction(SIGCHLD, &noteChild, &previous);
  const sigset_t interrupting = base::TerminatingSignals();
  sigset_t blocked = interrupting;
  sigaddset(&blocked, SIGCHLD);
  sigset_t original;
  sigprocmask(SIG_BLOCK, &blocked, &original);
  const pid_t pid = StartChild(program, argv, false);
  bool ended = false;
  int taken = 0;
  while (pid >= 0 && *interrupt == 0) {
    const int sig = sigwaitinfo(&blocked, nullptr);
    if (sig < 0 && errno != EINTR) break;
    if (sig > 0 && sig != SIGCHLD && sigismember(&interrupting, sig) == 1) {
      taken = sig;
      break;
    }
    // The SIGCHLD is spent: an interrupted look is made again at once, or
    // the next sigwaitinfo would wait for a signal already taken.
    pid_t done;
    do {
      done = waitpid(pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == pid || done < 0) {
      ended = done == pid;
      break;
    }
  }
  if (pid >= 0 && !ended) KillAndReap(pid);
  if (taken != 0) raise(taken);
  sigprocmask(SIG_SETMASK, &original, nullptr);
  sigaction(SIGCHLD, &previous, nullptr);
  return ended ? status : -1;
}

int RunShellCommand(const std::string& command,
                    const volatile std::sig_atomic_t* interrupt) {
  return RunChild("/bin/sh", {"sh", "-c", command}, interrupt);
}

}  // namespace utils
}  // namespace upgrader
}  // namespace vemo
