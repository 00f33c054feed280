#include "sim/DeviceInit.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "sim/DevicePaths.h"
#include "sim/DeviceSeal.h"
#include "sim/ExecRecord.h"
#include "sim/ResultCodec.h"
#include "sim/SysIo.h"
#include "upgrader/RunnerTexts.h"
#include "upgrader/utils/ChildProcess.h"

namespace vemo {
namespace sim {

using base::ScopedFd;
using base::SysError;
using base::WriteAll;
using upgrader::utils::ResetSignals;

namespace {

// Whether `pid` is a live process that is not about to die: a zombie, or one
// with SIGKILL pending, has been killed already even if the kernel has not
// finished with it, and the answer must not depend on how soon it does.
bool ProcessAlive(int proc, pid_t pid) {
  std::string status =
      ReadFileAt(proc, std::to_string(pid) + "/status", 1 << 16);
  if (status.empty()) return false;
  for (const std::string& line : SplitLines(status)) {
    if (line.rfind("State:", 0) == 0) {
      std::size_t at = line.find_first_not_of(" \t", 6);
      if (at != std::string::npos && (line[at] == 'Z' || line[at] == 'X')) {
        return false;
      }
    }
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      unsigned long long pending = std::strtoull(line.c_str() + 7, nullptr, 16);
      if (pending & (1ull << (SIGKILL - 1))) return false;
    }
  }
  return true;
}

// The mounts of init's mount namespace from its mountinfo: what tells one
// from another, and "TYPE at PATH". Not the mount id: the kernel hands a
// freed id to the next mount, so a RAM disk unmounted and mounted again
// can come back under its old id or not, as the timing falls. A mount is
// told by its place, type, source and options instead; one put back
// exactly as it was is no new mount.
std::vector<std::pair<std::string, std::string>> Mounts(int proc) {
  std::vector<std::pair<std::string, std::string>> mounts;
  for (const std::string& line :
       SplitLines(ReadFileAt(proc, "self/mountinfo", 4u << 20))) {
    MountInfoLine mount;
    if (!ParseMountInfo(line, &mount)) continue;
    mounts.emplace_back(mount.mountPoint + '\0' + mount.fstype + '\0' +
                            mount.source + '\0' + mount.options,
                        mount.fstype + " at " + mount.mountPoint);
  }
  return mounts;
}

std::string CommOf(int proc, pid_t pid) {
  std::vector<std::string> lines =
      SplitLines(ReadFileAt(proc, std::to_string(pid) + "/comm", 256));
  return lines.empty() ? std::string() : lines[0];
}

std::vector<std::string> DeviceEnvironment(const InitPlan& plan) {
  std::vector<std::string> env = {std::string("PATH=") + paths::kDevicePath,
                                  "HOME=/"};
  // What a host build of the runner asks for before it does anything.
  if (plan.scenario->simulatedDeviceMark) {
    env.push_back(upgrader::kSimulatedDeviceEntry);
  }
  env.insert(env.end(), plan.armEnvironment.begin(), plan.armEnvironment.end());
  // Sanitizer builds of the device programs keep the options they were
  // tested with.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  return env;
}

// Holds argv or envp for execve.
class CStrings {
 public:
  explicit CStrings(const std::vector<std::string>& strings) {
    for (const std::string& s : strings) {
      pointers_.push_back(const_cast<char*>(s.c_str()));
    }
    pointers_.push_back(nullptr);
  }
  char** Get() { return pointers_.data(); }

 private:
  std::vector<char*> pointers_;
};

// qemu runs the upgrader under the scenario's argv[0] and writes its system
// call trace to the record directory; the CPU, the release and the
// personality come from the environment, as for every ARM program.
std::vector<std::string> EmulatedArgv(const Scenario& scenario) {
  std::vector<std::string> argv = {
      "qemu-arm",
      "-0",
      scenario.argv[0],
      "-strace",
      "-D",
      std::string(paths::kRecordDir) + "/" + paths::kSyscallRecord,
      paths::kUpgrader};
  if (!scenario.emulatorFault.empty()) {
    argv.insert(argv.end() - 1, {"-fault", scenario.emulatorFault});
  }
  argv.insert(argv.end(), scenario.argv.begin() + 1, scenario.argv.end());
  return argv;
}

// Init runs in a fork of its caller's process and holds every descriptor
// the caller had, a report or a terminal the caller opened without
// close-on-exec included. None of them may reach a program of the device.
void CloseCallersDescriptorsOnExec() {
  if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long last = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < last; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void RedirectStdio(int in, int out, int err) {
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
}

bool ReadByte(int fd) {
  char byte = 0;
  ssize_t n;
  while ((n = read(fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

class Init {
 public:
  explicit Init(const InitPlan& plan) : plan_(plan) {}

  [[noreturn]] void Run();

 private:
  [[noreturn]] void Finish(const std::string& error);
  void StartServiceManager();
  void StartBackground();
  // In a child of init: lets go of init's own descriptors, puts /dev/null
  // on standard input and `out` and `err` on the other two, and resets the
  // signals, as every program of the device starts.
  void EnterChild(int out, int err);
  pid_t StartProgram();
  void Survey();

  const InitPlan& plan_;
  InitReport report_;
  std::vector<std::string> env_ = DeviceEnvironment(plan_);
  ScopedFd devNull_;
  // The /proc that init mounted, opened before any program of the device
  // ran: whatever the device mounts over /proc later, or unmounts, init
  // still reads the kernel's own word through it.
  ScopedFd proc_;
  ScopedFd out_;
  ScopedFd err_;
  pid_t serviceManager_ = -1;
  ScopedFd answer_;  // the service manager's answers
  ScopedFd ask_;     // our questions to it
};

void Init::Finish(const std::string& error) {
  report_.error = error;
  WriteAll(plan_.reportFd, EncodeInitReport(report_));
  _exit(0);
}

void Init::StartServiceManager() {
  int answer[2];
  int ask[2];
  if (pipe2(answer, O_CLOEXEC) != 0 || pipe2(ask, O_CLOEXEC) != 0) {
    Finish(SysError("pipe"));
  }
  serviceManager_ = fork();
  if (serviceManager_ < 0) Finish(SysError("fork the service manager"));
  if (serviceManager_ == 0) {
    CloseCallersDescriptorsOnExec();
    RedirectStdio(devNull_.get(), devNull_.get(), err_.get());
    ResetSignals();
    // The two descriptors it keeps must survive the exec.
    int answerFd = dup(answer[1]);
    int askFd = dup(ask[0]);
    std::vector<std::string> argv = {
        "service-manager", std::to_string(answerFd), std::to_string(askFd)};
    CStrings args(argv);
    CStrings envp(env_);
    execve(paths::kServiceManager, args.Get(), envp.Get());
    _exit(127);
  }
  close(answer[1]);
  close(ask[0]);
  answer_.reset(answer[0]);
  ask_.reset(ask[1]);
  if (!ReadByte(answer_.get())) {
    Finish("the service manager stand-in did not start");
  }
}

void Init::EnterChild(int out, int err) {
  answer_.reset();
  ask_.reset();
  proc_.reset();
  close(plan_.reportFd);
  CloseCallersDescriptorsOnExec();
  RedirectStdio(devNull_.get(), out, err);
  ResetSignals();
  // Init itself is not dumpable; a callback, which runs without an exec,
  // would inherit that and lose its own /proc entries.
  prctl(PR_SET_DUMPABLE, 1);
}

void Init::StartBackground() {
  for (const Scenario::Background& process : plan_.scenario->background) {
    if (process.argv.empty()) Finish("a background process without argv");
    const pid_t pid = fork();
    if (pid < 0) Finish(SysError("fork a background process"));
    if (pid != 0) continue;
    EnterChild(devNull_.get(), devNull_.get());
    if (process.uid != 0 &&
        (setgid(process.uid) != 0 || setuid(process.uid) != 0)) {
      _exit(126);
    }
    CStrings args(process.argv);
    CStrings envp(env_);
    execve(process.argv[0].c_str(), args.Get(), envp.Get());
    _exit(127);
  }
}

pid_t Init::StartProgram() {
  pid_t program = fork();
  if (program < 0) Finish(SysError("fork the program"));
  if (program != 0) {
    if (plan_.announceFd >= 0) close(plan_.announceFd);
    return program;
  }
  EnterChild(out_.get(), err_.get());
  if (plan_.announceFd >= 0) {
    // The record covers what the program executes, itself included, and
    // nothing of the simulator's own preparation before it. Its listener
    // leaves with the announcement, so that no process of the device holds
    // it; when the kernel refuses, the announcement carries why instead.
    std::string why;
    base::ScopedFd listener = ExecRecord::Install(&why);
    const std::string text = "p" + why;
    iovec data = {const_cast<char*>(text.data()), text.size()};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (listener.valid()) {
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      const int fd = listener.get();
      std::memcpy(CMSG_DATA(c), &fd, sizeof(fd));
    }
    if (sendmsg(plan_.announceFd, &message, 0) !=
        static_cast<ssize_t>(text.size())) {
      _exit(125);
    }
    close(plan_.announceFd);
  }
  if (plan_.scenario->stdoutTo == Scenario::Stdout::kBrokenPipe) {
    int broken[2];
    if (pipe(broken) != 0) _exit(125);
    close(broken[0]);
    dup2(broken[1], 1);
    close(broken[1]);
  }
  for (int fd : plan_.scenario->closedDescriptors) close(fd);
  if (!plan_.scenario->blockedSignals.empty()) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : plan_.scenario->blockedSignals) sigaddset(&blocked, sig);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
  }
  if (plan_.callback != nullptr) {
    clearenv();
    for (std::string& entry : env_) putenv(&entry[0]);
    int status = (*plan_.callback)();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status & 0xff);
  }
  // Set last, so that it runs down in the program, not in the preparation.
  if (plan_.scenario->alarmSeconds != 0) alarm(plan_.scenario->alarmSeconds);
  const char* path = plan_.emulated ? paths::kEmulator : paths::kUpgrader;
  const std::vector<std::string> argv =
      plan_.emulated ? EmulatedArgv(*plan_.scenario) : plan_.scenario->argv;
  CStrings args(argv);
  CStrings envp(env_);
  execve(path, args.Get(), envp.Get());
  const std::string why = SysError(std::string("exec ") + path);
  std::fprintf(stderr, "%s\n", why.c_str());
  _exit(127);
}

// Which processes still run now that the program has ended.
void Init::Survey() {
  // An interrupt sent to the service manager is handled before it can read
  // this question, so its answer means the record is complete. If it was
  // killed instead, its end of the pipe closes and the read returns.
  if (serviceManager_ > 0 && WriteAll(ask_.get(), "?")) {
    ReadByte(answer_.get());
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  const int listed =
      openat(proc_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* proc = listed < 0 ? nullptr : fdopendir(listed);
  if (proc == nullptr) {
    if (listed >= 0) close(listed);
    return;
  }
  while (dirent* entry = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 1 || !ProcessAlive(proc_.get(), pid)) continue;
    if (pid == serviceManager_) {
      report_.serviceManagerAlive = true;
      continue;
    }
    // The runner's StartChild returns only after the child's exec, so a
    // feeder that was started is visible here by its program.
    if (HasBytes(proc_.get(), std::to_string(pid) + "/exe",
                 plan_.feederBytes)) {
      report_.feederAlive = true;
      continue;
    }
    report_.stillRunning.push_back(CommOf(proc_.get(), pid));
  }
  closedir(proc);
}

void Init::Run() {
  // A service manager that dies must not end init through a broken pipe.
  signal(SIGPIPE, SIG_IGN);
  const std::string proc = plan_.root + "/proc";
  if (mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            nullptr) != 0) {
    Finish(SysError("mount /proc"));
  }
  if (!plan_.versionSource.empty() &&
      mount(plan_.versionSource.c_str(), (proc + "/version").c_str(), nullptr,
            MS_BIND, nullptr) != 0) {
    Finish(SysError("bind the kernel version over /proc/version"));
  }
  proc_.reset(open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_.valid()) Finish(SysError("open /proc"));
  devNull_.reset(open("/dev/null", O_RDWR | O_CLOEXEC));
  out_.reset(plan_.outFd);
  err_.reset(plan_.errFd);
  if (!devNull_.valid()) Finish(SysError("open /dev/null"));
  // Init holds none of its caller's descriptors (the caller's terminal, a
  // report it writes), and no program of the device may trace it or reach
  // into its descriptors: not dumpable, it is beyond device root, which has
  // no capability in the namespace init's memory was made in.
  RedirectStdio(devNull_.get(), devNull_.get(), devNull_.get());
  prctl(PR_SET_DUMPABLE, 0);
  std::string error;
  if (!EnterDeviceRoot(plan_.root, paths::kRecordDir, &error) ||
      !LimitDeviceProcesses(&error)) {
    Finish(error);
  }
  // What the device's programs start with; the builder's own mask is 0.
  umask(022);

  if (plan_.scenario->serviceManager) StartServiceManager();
  StartBackground();
  const auto mountsBefore = Mounts(proc_.get());
  const pid_t program = StartProgram();
  report_.started = true;

  // Reap everything until the program ends; orphans of the run (the feeder
  // once the upgrader is gone) are ours too.
  int status = 0;
  for (;;) {
    int childStatus = 0;
    struct rusage usage = {};
    pid_t pid = wait4(-1, &childStatus, 0, &usage);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) Finish(SysError("wait for the program"));
    if (pid == program) {
      status = childStatus;
      report_.peakKib = static_cast<std::uint64_t>(usage.ru_maxrss);
      break;
    }
  }
  report_.exited = WIFEXITED(status);
  report_.value = report_.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  Survey();
  for (const auto& mount : Mounts(proc_.get())) {
    bool known = false;
    for (const auto& before : mountsBefore) {
      known |= before.first == mount.first;
    }
    if (!known) report_.newMounts.push_back(mount.second);
  }
  Finish(std::string());
}

}  // namespace

void RunInit(const InitPlan& plan) {
  Init init(plan);
  init.Run();
}

}  // namespace sim
}  // namespace vemo
