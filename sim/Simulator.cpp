// Three processes make one simulated run:
//
// - the caller, which stays in the host's namespaces, writes the user
//   namespace's id maps for its child and reads the encoded Result back;
// - the supervisor, in a new user + mount namespace, which builds the device
//   below a host temporary directory, listens on the device's /dev/log,
//   enforces the time limit and takes the snapshots before and after;
// - the device's init, pid 1 of a new pid namespace, which mounts /proc,
//   starts the service manager, chroots into the device and starts the
//   program (or the callback), reaping whatever is orphaned on the way.
//
// When init exits the kernel kills every process left in its pid namespace,
// so nothing a run starts outlives it; when the supervisor exits, its mount
// namespace and with it every mount of the device are gone.
#include "sim/Simulator.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "sim/DeviceBuilder.h"
#include "sim/DeviceInit.h"
#include "sim/DevicePaths.h"
#include "sim/FileTree.h"
#include "sim/ResultCodec.h"
#include "sim/SysIo.h"
#include "sim/SyslogSink.h"

namespace vemo {
namespace sim {

using base::ScopedFd;
using base::SysError;
using base::WriteAll;

namespace {

using Clock = std::chrono::steady_clock;

// Messages from the supervisor to the caller start with one of these.
constexpr char kUnshared = 'u';  // namespaces made; waiting for the id maps
constexpr char kMapped = 'g';    // caller to supervisor: maps written
constexpr char kResult = 'R';    // an encoded Result follows
constexpr char kFailure = 'E';   // an error text follows

// Extra time the caller gives the supervisor beyond the run's own limit, to
// build the device and take the snapshots, before it gives up on it.
constexpr int kSupervisorGraceSeconds = 120;

// Sizes up to which the run's standard output and error are kept.
constexpr std::size_t kOutputLimit = 16u << 20;

// The RAM disk's mounts in the supervisor's mount namespace, bottom first.
std::vector<MountEntry> MountsAt(const std::string& mountPoint) {
  std::vector<MountEntry> mounts;
  for (const std::string& line :
       SplitLines(ReadFile("/proc/self/mountinfo", 4u << 20))) {
    // id parent major:minor root mountpoint options [optional...] - fstype
    // source superoptions
    std::istringstream in(line);
    std::string id, parent, device, root, point;
    in >> id >> parent >> device >> root >> point;
    if (point != mountPoint) continue;
    std::string field;
    while (in >> field && field != "-") {
    }
    MountEntry mount;
    in >> mount.fstype >> mount.source >> mount.options;
    mounts.push_back(mount);
  }
  return mounts;
}

std::uint64_t FreeBytes(const std::string& path) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return 0;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_bsize;
}

// Prepares the host file that is bound over /proc/version.
bool PrepareVersion(const Scenario& scenario, const std::string& base,
                    std::string* source, std::string* error) {
  switch (scenario.procVersion) {
    case Scenario::ProcVersion::kText: {
      *source = base + "/version";
      ScopedFd fd(
          open(source->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
      if (!fd.valid() || !WriteAll(fd.get(), scenario.kernelVersion)) {
        *error = SysError("write " + *source);
        return false;
      }
      return true;
    }
    case Scenario::ProcVersion::kCannotRead:
      // Only a file can be bound over a file, and an empty one makes the
      // first read deliver nothing, the same end as a failed read.
      *source = base + "/version.empty";
      if (!ScopedFd(open(source->c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444))
               .valid()) {
        *error = SysError("create " + *source);
        return false;
      }
      return true;
    case Scenario::ProcVersion::kCannotOpen: {
      // Opening a socket's name fails (ENXIO), for root too.
      *source = base + "/version.sock";
      SyslogSink socketName;
      return socketName.Bind(*source, error);
    }
  }
  return false;
}

struct Supervision {
  bool timedOut = false;
  int initStatus = 0;
  std::chrono::milliseconds elapsed{0};
};

// Waits for init to exit, collecting syslog datagrams meanwhile; kills the
// whole device when the limit passes.
Supervision Supervise(pid_t init, int seconds, SyslogSink* syslog) {
  Supervision supervision;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(seconds);
  ScopedFd pidFd(static_cast<int>(syscall(SYS_pidfd_open, init, 0)));
  for (;;) {
    pid_t done = waitpid(init, &supervision.initStatus, WNOHANG);
    if (done == init) break;
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      kill(init, SIGKILL);
      while (waitpid(init, &supervision.initStatus, 0) < 0 && errno == EINTR) {
      }
      supervision.timedOut = true;
      break;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Without a pidfd, init's end is noticed by polling.
    int wait =
        pidFd.valid()
            ? static_cast<int>(left.count() + 1)
            : static_cast<int>(std::min<long long>(left.count() + 1, 20));
    pollfd fds[2] = {{syslog->Fd(), POLLIN, 0}, {pidFd.get(), POLLIN, 0}};
    poll(fds, pidFd.valid() ? 2 : 1, wait);
    syslog->Drain();
  }
  supervision.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now() - start);
  syslog->Drain();
  return supervision;
}

// Watches the feeder's program file for the open that executing it makes,
// so a start is seen even when the feeder is killed before it runs a single
// instruction of its own.
class ExecWatch {
 public:
  bool Watch(const std::string& path) {
    fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    return fd_.valid() &&
           inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN) >= 0;
  }
  // Whether an open was seen. Other events come too (IN_IGNORED when the
  // file is deleted), so each one is looked at.
  bool Opened() const {
    if (!fd_.valid()) return false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t n = read(fd_.get(), buffer, sizeof(buffer));
      if (n <= 0) return false;
      for (ssize_t at = 0;
           at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const inotify_event* event =
            reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  ScopedFd fd_;
};

std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Builds the device below base/root and starts listening to its log:
// everything that must be in place before the run starts.
bool PrepareDevice(const Scenario& scenario, const HostTools& tools,
                   const std::string& base, SyslogSink* syslog,
                   std::string* versionSource, std::string* error) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *error = SysError("make the mounts private");
    return false;
  }
  const std::string root = base + "/root";
  if (!PrepareVersion(scenario, base, versionSource, error)) return false;
  if (!BuildDevice(scenario, tools, root, base + "/rec", error)) return false;
  if (!syslog->Bind(root + "/dev/log", error)) return false;
  return FillRoot(scenario, root, error);
}

// Starts the device's init as the first process of a new pid namespace;
// *report is where its report arrives.
bool StartInit(const InitPlan& plan, pid_t* init, ScopedFd* report,
               std::string* error) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    *error = SysError("pipe");
    return false;
  }
  ScopedFd reportRead(ends[0]);
  ScopedFd reportWrite(ends[1]);
  if (unshare(CLONE_NEWPID) != 0) {
    *error = SysError("unshare the pid namespace");
    return false;
  }
  InitPlan withPipe = plan;
  withPipe.reportFd = reportWrite.get();
  *init = fork();
  if (*init < 0) {
    *error = SysError("fork the device's init");
    return false;
  }
  if (*init == 0) {
    reportRead.reset();
    RunInit(withPipe);
  }
  *report = std::move(reportRead);
  return true;
}

// How the run ended, as init saw it; nothing when it timed out.
void TakeInitReport(const InitReport& report, Result* r) {
  if (r->timedOut) return;
  r->exited = report.exited;
  if (r->exited) {
    r->exitStatus = report.value;
  } else {
    r->termSignal = report.value;
  }
  r->feederAlive = report.feederAlive;
  r->serviceManagerAlive = report.serviceManagerAlive;
  r->stillRunning = report.stillRunning;
  r->programPeakKib = report.peakKib;
}

// What the run left on the device and in the stand-ins' records.
bool CollectAfterRun(const std::string& root, const std::string& recordDir,
                     const std::vector<std::string>& excluded, Result* r,
                     std::string* error) {
  r->out = ReadFile(paths::RecordPath(recordDir, paths::kStdoutRecord),
                    kOutputLimit);
  r->err = ReadFile(paths::RecordPath(recordDir, paths::kStderrRecord),
                    kOutputLimit);
  if (!CaptureTree(root, excluded, &r->after, error)) return false;
  DiffTrees(r->before, r->after, &r->created, &r->changed, &r->deleted);
  r->rootFreeAfter = FreeBytes(root);
  r->ramDiskMounts = MountsAt(root + "/tmp/ramdisk");
  if (!r->ramDiskMounts.empty()) {
    struct statvfs vfs;
    if (statvfs((root + "/tmp/ramdisk").c_str(), &vfs) == 0) {
      r->ramDiskSize = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    }
  }
  r->watchdogCalls = SplitLines(
      ReadFile(paths::RecordPath(recordDir, paths::kWatchdogRecord), 1 << 20));
  r->sigintCount = static_cast<int>(
      SplitLines(
          ReadFile(paths::RecordPath(recordDir, paths::kSigintRecord), 1 << 20))
          .size());
  return true;
}

// Builds the device, runs init and collects the Result. Runs in the user
// and mount namespaces made for it.
bool SuperviseRun(const Scenario& scenario,
                  const std::function<int()>* callback, const HostTools& tools,
                  const std::string& base, Result* result, std::string* error) {
  const std::string root = base + "/root";
  const std::string recordDir = base + "/rec";
  SyslogSink syslog;
  std::string versionSource;
  if (!PrepareDevice(scenario, tools, base, &syslog, &versionSource, error)) {
    return false;
  }

  const std::vector<std::string> excluded = SimulatorPaths(tools);
  Result r;
  r.rootFreeBefore = FreeBytes(root);
  ListDirectory(root + "/tmp/ramdisk", &r.ramDiskOrder);
  if (!CaptureTree(root, excluded, &r.before, error)) return false;
  ExecWatch feederWatch;
  if (!scenario.FeederPath().empty() &&
      scenario.feeder != Scenario::Feeder::kMissing &&
      !feederWatch.Watch(root + scenario.FeederPath())) {
    *error = SysError("watch the feeder");
    return false;
  }

  InitPlan plan;
  plan.scenario = &scenario;
  plan.callback = callback;
  plan.root = root;
  plan.recordDir = recordDir;
  plan.versionSource = versionSource;
  plan.emulated = !tools.emulator.empty();
  pid_t init = -1;
  ScopedFd report;
  if (!StartInit(plan, &init, &report, error)) return false;

  Supervision supervision = Supervise(init, scenario.timeLimitSeconds, &syslog);
  // Every process of the device is gone now, so the pipe is at its end.
  InitReport initReport;
  bool reported = DecodeInitReport(ReadToEnd(report.get()), &initReport);
  if (!supervision.timedOut) {
    if (!reported) {
      *error = "the device's init ended without a report";
      return false;
    }
    if (!initReport.started) {
      *error = "could not start the run: " + initReport.error;
      return false;
    }
  }
  r.timedOut = supervision.timedOut;
  r.elapsed = supervision.elapsed;
  TakeInitReport(initReport, &r);
  r.feederStarted = feederWatch.Opened();
  r.syslog = syslog.Lines();
  if (!CollectAfterRun(root, recordDir, excluded, &r, error)) return false;
  r.upgrader = tools.upgrader;
  r.emulated = !tools.emulator.empty();
  if (r.emulated) {
    r.syscallTrace = ReadFile(
        paths::RecordPath(recordDir, paths::kSyscallRecord), kOutputLimit);
  }
  *result = std::move(r);
  return true;
}

[[noreturn]] void SupervisorMain(const Scenario& scenario,
                                 const std::function<int()>* callback,
                                 const HostTools& tools,
                                 const std::string& base, int toCaller,
                                 int fromCaller) {
  // The supervisor must not outlive the caller that waits for it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto fail = [&](const std::string& error) {
    WriteAll(toCaller, std::string(1, kFailure) + error);
    _exit(0);
  };
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    fail(SysError("unshare a user and mount namespace"));
  }
  if (!WriteAll(toCaller, std::string(1, kUnshared))) _exit(1);
  char go = 0;
  if (read(fromCaller, &go, 1) != 1 || go != kMapped) _exit(1);
  umask(0);
  Result result;
  std::string error;
  if (!SuperviseRun(scenario, callback, tools, base, &result, &error)) {
    fail(error);
  }
  WriteAll(toCaller, std::string(1, kResult) + EncodeResult(result));
  _exit(0);
}

// Root in the new user namespace is the caller's own user. When the caller
// is root on the host, the other ids 1..65535 are mapped to themselves too,
// so device files can belong to other users.
bool WriteIdMaps(pid_t child, std::string* error) {
  const std::string proc = "/proc/" + std::to_string(child);
  uid_t uid = geteuid();
  gid_t gid = getegid();
  std::string uidMap = "0 " + std::to_string(uid) + " 1\n";
  std::string gidMap = "0 " + std::to_string(gid) + " 1\n";
  if (uid == 0) uidMap += "1 1 65535\n";
  if (uid == 0 && gid == 0) gidMap += "1 1 65535\n";
  if (!WriteToFile(proc + "/setgroups", "deny")) {
    *error = SysError("write " + proc + "/setgroups");
    return false;
  }
  if (!WriteToFile(proc + "/uid_map", uidMap)) {
    *error = SysError("write " + proc + "/uid_map");
    return false;
  }
  if (!WriteToFile(proc + "/gid_map", gidMap)) {
    *error = SysError("write " + proc + "/gid_map");
    return false;
  }
  return true;
}

int RemoveEntry(const char* path, const struct stat*, int type, FTW*) {
  if (type == FTW_DP) {
    rmdir(path);
  } else {
    unlink(path);
  }
  return 0;
}

// Removes the host temporary directory of a run. FTW_MOUNT keeps the walk on
// the host's file system whatever happens to be mounted below it.
void RemoveTree(const std::string& path) {
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// Reads what the supervisor sends until it closes its end, within `seconds`.
bool ReadMessage(int fd, int seconds, std::string* message) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(seconds);
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds = {fd, POLLIN, 0};
    int ready = poll(&fds, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    message->append(buffer, static_cast<std::size_t>(n));
  }
}

// The host directory of one run: base/root becomes the device's "/",
// base/rec receives the records.
bool MakeRunDirectory(std::string* base, std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  *base = std::string(tmp && *tmp ? tmp : "/tmp") + "/vemo-sim.XXXXXX";
  if (mkdtemp(&(*base)[0]) == nullptr) {
    *error = SysError("create a temporary directory");
    return false;
  }
  if (mkdir((*base + "/root").c_str(), 0755) != 0 ||
      mkdir((*base + "/rec").c_str(), 0755) != 0) {
    *error = SysError("create directories in " + *base);
    RemoveTree(*base);
    return false;
  }
  return true;
}

// The caller's side of the supervisor's start: it maps the ids of the user
// namespace the supervisor made, lets it go on and reads its message. False
// when the supervisor must be killed.
bool TalkToSupervisor(pid_t child, int upRead, int downWrite, int seconds,
                      std::string* message, std::string* error) {
  char first = 0;
  ssize_t n;
  while ((n = read(upRead, &first, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) {
    *error = "the simulator ended before it started";
    return false;
  }
  if (first != kUnshared) {  // it failed before it could unshare
    *message = std::string(1, first);
    ReadMessage(upRead, kSupervisorGraceSeconds, message);
    return true;
  }
  if (!WriteIdMaps(child, error)) return false;
  if (!WriteAll(downWrite, std::string(1, kMapped)) ||
      !ReadMessage(upRead, seconds + kSupervisorGraceSeconds, message)) {
    *error = "the simulator did not finish";
    return false;
  }
  return true;
}

bool TakeMessage(const std::string& message, Result* result,
                 std::string* error) {
  if (message.empty()) {
    *error = "the simulator ended without a result";
    return false;
  }
  if (message[0] == kFailure) {
    *error = message.substr(1);
    return false;
  }
  if (message[0] != kResult || !DecodeResult(message.substr(1), result)) {
    *error = "the simulator sent an unreadable result";
    return false;
  }
  return true;
}

bool Simulate(const Scenario& scenario, const std::function<int()>* callback,
              Result* result, std::string* error) {
  if (callback == nullptr && scenario.argv.empty()) {
    *error = "the scenario's argv is empty (argv[0] is needed)";
    return false;
  }
  if (scenario.timeLimitSeconds <= 0) {
    *error = "the scenario's time limit must be positive";
    return false;
  }
  HostTools tools;
  if (!FindHostTools(scenario.programDir, scenario.upgrader,
                     callback == nullptr, &tools, error)) {
    return false;
  }
  std::string base;
  if (!MakeRunDirectory(&base, error)) return false;

  int up[2];
  int down[2];
  if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) {
    *error = SysError("pipe");
    RemoveTree(base);
    return false;
  }
  ScopedFd upRead(up[0]), upWrite(up[1]), downRead(down[0]), downWrite(down[1]);
  // Buffered output would otherwise be written again by the child.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    *error = SysError("fork the simulator");
    RemoveTree(base);
    return false;
  }
  if (child == 0) {
    upRead.reset();
    downWrite.reset();
    SupervisorMain(scenario, callback, tools, base, upWrite.get(),
                   downRead.get());
  }
  upWrite.reset();
  downRead.reset();

  std::string message;
  const bool ok = TalkToSupervisor(child, upRead.get(), downWrite.get(),
                                   scenario.timeLimitSeconds, &message, error);
  if (!ok) kill(child, SIGKILL);
  downWrite.reset();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  RemoveTree(base);
  return ok && TakeMessage(message, result, error);
}

}  // namespace

bool Run(const Scenario& scenario, Result* result, std::string* error) {
  return Simulate(scenario, nullptr, result, error);
}

bool RunFunction(const Scenario& scenario, const std::function<int()>& callback,
                 Result* result, std::string* error) {
  return Simulate(scenario, &callback, result, error);
}

bool SimulatorAvailable(std::string* why) {
  static std::string reason;
  static const bool available = [] {
    Scenario probe;
    probe.rootSize = 8u << 20;
    probe.ramDiskSize = 1u << 20;
    probe.timeLimitSeconds = 20;
    Result result;
    std::string error;
    if (!RunFunction(
            probe, [] { return 0; }, &result, &error)) {
      reason = "device simulator unavailable: " + error;
      return false;
    }
    if (!result.exited || result.exitStatus != 0) {
      reason = "device simulator unavailable: a probe run did not exit 0";
      return false;
    }
    return true;
  }();
  if (!available && why != nullptr) *why = reason;
  return available;
}

}  // namespace sim
}  // namespace vemo
