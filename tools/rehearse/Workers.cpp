#include "tools/rehearse/Workers.h"

#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <utility>

#include "base/FdIo.h"
#include "base/RemoveTree.h"
#include "base/SysError.h"
#include "sim/HostTree.h"
#include "sim/SysIo.h"

namespace vemo {
namespace tools {

namespace {

// The signals that end the command; CHLD tells that a worker ended. They
// stay blocked while workers run and are read from a signalfd, so that
// none can slip in between a check and a wait.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signo);
  return set;
}

// More than any report holds: the simulator caps what a run records.
constexpr std::size_t kMostKept = std::size_t{1} << 30;

bool WriteFile(const std::string& path, const std::string& bytes) {
  base::ScopedFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  return fd.valid() && base::WriteAll(fd.get(), bytes);
}

// A dying device may still hold a file below the folder for a moment.
void RemoveScratch(const std::string& path) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    base::RemoveTree(path);
    if (access(path.c_str(), F_OK) != 0) return;
    usleep(20 * 1000);
  }
}

}  // namespace

Workers::~Workers() {
  KillAll();
  if (!scratch_.empty()) RemoveScratch(scratch_);
  signals_.reset();
  if (masked_) sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
}

bool Workers::Open(std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/upgrade-tool-rehearse.XXXXXX";
  if (mkdtemp(&path[0]) == nullptr) {
    *error = base::SysError("create a scratch folder in " +
                            path.substr(0, path.rfind('/')));
    return false;
  }
  // The simulator's devices belong to other ids and must reach their
  // folders below this one.
  if (chmod(path.c_str(), 0755) != 0) {
    *error = base::SysError("chmod " + path);
    rmdir(path.c_str());
    return false;
  }
  const sigset_t set = HandledSignals();
  sigset_t old;
  if (sigprocmask(SIG_BLOCK, &set, &old) != 0) {
    *error = base::SysError("block signals");
    rmdir(path.c_str());
    return false;
  }
  base::ScopedFd fd(signalfd(-1, &set, SFD_CLOEXEC));
  if (!fd.valid()) {
    *error = base::SysError("signalfd");
    sigprocmask(SIG_SETMASK, &old, nullptr);
    rmdir(path.c_str());
    return false;
  }
  scratch_ = path;
  signals_ = std::move(fd);
  oldMask_ = old;
  masked_ = true;
  return true;
}

bool Workers::Start(const Work& work, std::size_t* id, std::string* error) {
  Worker worker;
  worker.folder = scratch_ + "/" + std::to_string(workers_.size());
  if (mkdir(worker.folder.c_str(), 0755) != 0) {
    *error = base::SysError("create " + worker.folder);
    return false;
  }
  // Buffered output would otherwise be written again by the child.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  worker.start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = base::SysError("fork a worker");
    return false;
  }
  if (pid == 0) {
    setpgid(0, 0);
    signals_.reset();
    sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
    setenv("TMPDIR", worker.folder.c_str(), 1);
    std::ostringstream out;
    std::ostringstream err;
    const int status = work(out, err);
    const bool written = WriteFile(worker.folder + "/out", out.str()) &&
                         WriteFile(worker.folder + "/err", err.str());
    _exit(written ? status : 2);
  }
  // Both sides set the group, so that it exists before either goes on.
  setpgid(pid, pid);
  worker.pid = pid;
  *id = workers_.size();
  workers_.push_back(worker);
  return true;
}

std::size_t Workers::Running() const {
  std::size_t running = 0;
  for (const Worker& worker : workers_) running += worker.pid != 0;
  return running;
}

bool Workers::WaitAny(Finished* finished, std::string* error) {
  for (;;) {
    bool any = false;
    for (std::size_t id = 0; id < workers_.size(); ++id) {
      Worker& worker = workers_[id];
      if (worker.pid == 0) continue;
      // Looked at first and reaped after: while the worker is a zombie its
      // id is not reused, so its group is still the one it made, and
      // whatever else it left there goes with it.
      siginfo_t info;
      info.si_pid = 0;
      if (waitid(P_PID, static_cast<id_t>(worker.pid), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == 0) {
        any = true;
        continue;
      }
      kill(-worker.pid, SIGKILL);
      int status = 0;
      pid_t done;
      while ((done = waitpid(worker.pid, &status, 0)) < 0 && errno == EINTR) {
      }
      worker.pid = 0;
      finished->id = id;
      finished->elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - worker.start);
      finished->out = sim::ReadFile(worker.folder + "/out", kMostKept);
      finished->err = sim::ReadFile(worker.folder + "/err", kMostKept);
      if (done > 0 && WIFEXITED(status)) {
        finished->status = WEXITSTATUS(status);
      } else {
        finished->status = 2;
        finished->err += done > 0 && WIFSIGNALED(status)
                             ? "the worker was killed by signal " +
                                   std::to_string(WTERMSIG(status)) + "\n"
                             : base::SysError("wait for a worker") + "\n";
      }
      base::RemoveTree(worker.folder);
      return true;
    }
    if (!any) {
      *error = "no worker runs";
      return false;
    }
    signalfd_siginfo info;
    const ssize_t n = read(signals_.get(), &info, sizeof(info));
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof(info))) {
      *error = base::SysError("read signals");
      return false;
    }
    const int signo = static_cast<int>(info.ssi_signo);
    if (signo != SIGCHLD) Interrupted(signo);
  }
}

void Workers::KillAll() {
  for (Worker& worker : workers_) {
    if (worker.pid == 0) continue;
    kill(-worker.pid, SIGKILL);
    kill(worker.pid, SIGKILL);
    while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    worker.pid = 0;
  }
}

void Workers::Interrupted(int signo) {
  KillAll();
  RemoveScratch(scratch_);
  scratch_.clear();
  std::fflush(nullptr);
  // Ended by the signal itself, as the caller's shell expects.
  signal(signo, SIG_DFL);
  signals_.reset();
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signo);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signo);
  _exit(128 + signo);
}

}  // namespace tools
}  // namespace vemo
