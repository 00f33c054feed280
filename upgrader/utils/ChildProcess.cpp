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
    if (pid > 0) {
      // Both sides set the group, so it is in place whichever runs first.
      setpgid(pid, pid);
      char byte = 0;
      while (started[0] >= 0 && read(started[0], &byte, 1) < 0 &&
             errno == EINTR) {
      }
    }
    if (started[0] >= 0) close(started[0]);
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
  const char failed = 1;
  if (started[1] >= 0 && write(started[1], &failed, 1) < 0) {
    // Nothing more to tell: the exit status says it.
  }
  _exit(127);
}

void KillAndReap(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int ignored = 0;
  while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

bool WaitForChild(pid_t pid, const volatile std::sig_atomic_t* interrupt,
                  int* status) {
  if (interrupt == nullptr) {
    while (waitpid(pid, status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  // The interrupting signals (every terminating one the caller may catch)
  // and SIGCHLD are blocked between the test of the flag and the wait, and
  // unblocked only inside sigsuspend, so neither an interruption nor the
  // child's end can slip in unseen between the two.
  struct sigaction noteChild = {};
  noteChild.sa_handler = NoteChild;
  sigemptyset(&noteChild.sa_mask);
  struct sigaction previous;
  sigaction(SIGCHLD, &noteChild, &previous);
  sigset_t blocked = base::TerminatingSignals();
  sigaddset(&blocked, SIGCHLD);
  sigset_t original;
  sigprocmask(SIG_BLOCK, &blocked, &original);
  bool ended = false;
  for (;;) {
    const pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      ended = done == pid;
      break;
    }
    if (*interrupt != 0) {
      KillAndReap(pid);
      break;
    }
    // An interrupted look is no answer: the child may have ended already,
    // its SIGCHLD spent, and sigsuspend would then wait for ever.
    if (done < 0) continue;
    sigsuspend(&original);
  }
  sigprocmask(SIG_SETMASK, &original, nullptr);
  sigaction(SIGCHLD, &previous, nullptr);
  return ended;
}

int RunChild(const std::string& program, const std::vector<std::string>& argv,
             const volatile std::sig_atomic_t* interrupt) {
  const pid_t pid = StartChild(program, argv, false);
  if (pid < 0) return -1;
  int status = 0;
  if (!WaitForChild(pid, interrupt, &status)) return -1;
  return status;
}

int RunShellCommand(const std::string& command,
                    const volatile std::sig_atomic_t* interrupt) {
  return RunChild("/bin/sh", {"sh", "-c", command}, interrupt);
}

}  // namespace utils
}  // namespace upgrader
}  // namespace vemo
