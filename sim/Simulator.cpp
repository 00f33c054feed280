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

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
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
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/DeviceBuilder.h"
#include "sim/DevicePaths.h"
#include "sim/FileTree.h"
#include "sim/ResultCodec.h"
#include "sim/SyslogSink.h"
#include "sim/UniqueFd.h"

namespace vemo {
namespace sim {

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

std::string SysError(const std::string& what) {
  return what + ": error: " + std::strerror(errno);
}

bool WriteAll(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteFile(const std::string& path, const std::string& text) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.Valid() && WriteAll(fd.Get(), text);
}

std::string ReadFile(const std::string& path, std::size_t limit) {
  std::string text;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return text;
  char buffer[65536];
  while (text.size() < limit) {
    ssize_t n = read(fd.Get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.size() > limit) text.resize(limit);
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// What init tells the supervisor about the run through a pipe.
struct InitReport {
  std::int32_t ended;  // 0: not started, 1: exited, 2: killed by a signal
  std::int32_t value;  // exit status or signal number
  std::int32_t feederAlive;
  std::int32_t serviceManagerAlive;
  char error[256];  // why the program could not be started, if it could not
};

// Whether `pid` of the device's pid namespace is a live process that is not
// about to die: a zombie, or one with SIGKILL pending, has been killed
// already even if it has not been reaped yet.
bool ProcessAlive(pid_t pid) {
  std::string status =
      ReadFile("/proc/" + std::to_string(pid) + "/status", 1 << 16);
  if (status.empty()) return false;
  for (const std::string& line : Lines(status)) {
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

std::vector<std::string> DeviceEnvironment() {
  std::vector<std::string> env = {std::string("PATH=") + paths::kDevicePath,
                                  "HOME=/"};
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

// Redirects the standard descriptors of a child about to run in the device.
void RedirectStdio(int devNull, int out, int err) {
  dup2(devNull, 0);
  dup2(out, 1);
  dup2(err, 2);
}

void ResetSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
}

// Everything init needs; prepared by the supervisor before the fork.
struct InitPlan {
  const Scenario* scenario;
  const std::function<int()>* callback;  // null: run the upgrader
  std::string root;
  std::string recordDir;
  std::string versionSource;  // host path bound over /proc/version, or empty
  int reportFd;
};

[[noreturn]] void InitMain(const InitPlan& plan) {
  InitReport report = {};
  auto finish = [&](const std::string& error) {
    std::snprintf(report.error, sizeof(report.error), "%s", error.c_str());
    WriteAll(plan.reportFd, std::string(reinterpret_cast<const char*>(&report),
                                        sizeof(report)));
    _exit(0);
  };

  const std::string proc = plan.root + "/proc";
  if (mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            nullptr) != 0) {
    finish(SysError("mount /proc"));
  }
  if (!plan.versionSource.empty() &&
      mount(plan.versionSource.c_str(), (proc + "/version").c_str(), nullptr,
            MS_BIND, nullptr) != 0) {
    finish(SysError("bind the kernel version over /proc/version"));
  }

  UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
  UniqueFd out(open((plan.recordDir + "/stdout").c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  UniqueFd err(open((plan.recordDir + "/stderr").c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  if (!devNull.Valid() || !out.Valid() || !err.Valid()) {
    finish(SysError("open the run's standard descriptors"));
  }

  if (chroot(plan.root.c_str()) != 0 || chdir("/") != 0) {
    finish(SysError("chroot into the device"));
  }
  const std::vector<std::string> env = DeviceEnvironment();
  // What the device's programs start with; the builder's own mask is 0.
  umask(022);

  pid_t serviceManager = -1;
  if (plan.scenario->serviceManager) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) finish(SysError("pipe"));
    serviceManager = fork();
    if (serviceManager < 0) finish(SysError("fork the service manager"));
    if (serviceManager == 0) {
      RedirectStdio(devNull.Get(), devNull.Get(), err.Get());
      ResetSignals();
      close(ready[0]);
      // The ready descriptor must survive the exec.
      int readyFd = dup(ready[1]);
      std::vector<std::string> argv = {"service-manager",
                                       std::to_string(readyFd)};
      CStrings args(argv);
      CStrings envp(env);
      execve(paths::kServiceManager, args.Get(), envp.Get());
      _exit(127);
    }
    close(ready[1]);
    char byte = 0;
    ssize_t n;
    while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    if (n != 1) finish("the service manager stand-in did not start");
  }

  pid_t program = fork();
  if (program < 0) finish(SysError("fork the program"));
  if (program == 0) {
    RedirectStdio(devNull.Get(), out.Get(), err.Get());
    ResetSignals();
    if (plan.callback != nullptr) {
      clearenv();
      for (const std::string& entry : env)
        putenv(const_cast<char*>(entry.c_str()));
      int status = (*plan.callback)();
      std::cout.flush();
      std::cerr.flush();
      std::fflush(nullptr);
      _exit(status & 0xff);
    }
    CStrings args(plan.scenario->argv);
    CStrings envp(env);
    execve(paths::kUpgrader, args.Get(), envp.Get());
    std::fprintf(stderr, "exec %s: error: %s\n", paths::kUpgrader,
                 std::strerror(errno));
    _exit(127);
  }

  // Reap everything until the program ends; orphans of the run (the feeder
  // once the upgrader is gone) are ours too.
  int status = 0;
  for (;;) {
    int childStatus = 0;
    pid_t pid = waitpid(-1, &childStatus, 0);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) finish(SysError("wait for the program"));
    if (pid == program) {
      status = childStatus;
      break;
    }
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  if (WIFEXITED(status)) {
    report.ended = 1;
    report.value = WEXITSTATUS(status);
  } else {
    report.ended = 2;
    report.value = WTERMSIG(status);
  }
  for (const std::string& line :
       Lines(ReadFile(paths::kFeederRecord, 1 << 16))) {
    pid_t pid = static_cast<pid_t>(std::atoi(line.c_str()));
    if (pid > 0 && ProcessAlive(pid)) report.feederAlive = 1;
  }
  report.serviceManagerAlive =
      serviceManager > 0 && ProcessAlive(serviceManager) ? 1 : 0;
  finish(std::string());
  _exit(0);
}

// The RAM disk's mounts in the supervisor's mount namespace, bottom first.
std::vector<MountEntry> MountsAt(const std::string& mountPoint) {
  std::vector<MountEntry> mounts;
  for (const std::string& line :
       Lines(ReadFile("/proc/self/mountinfo", 4u << 20))) {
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

std::vector<std::string> DirectoryOrder(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 &&
        std::strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(dir);
  return names;
}

// Prepares the host file that is bound over /proc/version.
bool PrepareVersion(const Scenario& scenario, const std::string& base,
                    std::string* source, std::string* error) {
  switch (scenario.procVersion) {
    case Scenario::ProcVersion::kText: {
      *source = base + "/version";
      UniqueFd fd(
          open(source->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
      if (!fd.Valid() || !WriteAll(fd.Get(), scenario.kernelVersion)) {
        *error = SysError("write " + *source);
        return false;
      }
      return true;
    }
    case Scenario::ProcVersion::kCannotRead:
      // A directory opens read-only, and every read of it fails.
      *source = base + "/version.d";
      if (mkdir(source->c_str(), 0555) != 0) {
        *error = SysError("mkdir " + *source);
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
  UniqueFd pidFd(static_cast<int>(syscall(SYS_pidfd_open, init, 0)));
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
        pidFd.Valid()
            ? static_cast<int>(left.count() + 1)
            : static_cast<int>(std::min<long long>(left.count() + 1, 20));
    pollfd fds[2] = {{syslog->Fd(), POLLIN, 0}, {pidFd.Get(), POLLIN, 0}};
    poll(fds, pidFd.Valid() ? 2 : 1, wait);
    syslog->Drain();
  }
  supervision.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now() - start);
  syslog->Drain();
  return supervision;
}

// Builds the device, runs init and collects the Result. Runs in the user
// and mount namespaces made for it.
bool SuperviseRun(const Scenario& scenario,
                  const std::function<int()>* callback, const HostTools& tools,
                  const std::string& base, Result* result, std::string* error) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *error = SysError("make the mounts private");
    return false;
  }
  const std::string root = base + "/root";
  const std::string recordDir = base + "/rec";
  std::string versionSource;
  if (!PrepareVersion(scenario, base, &versionSource, error)) return false;
  if (!BuildDevice(scenario, tools, root, recordDir, error)) return false;
  SyslogSink syslog;
  if (!syslog.Bind(root + "/dev/log", error)) return false;
  if (!FillRoot(scenario, root, error)) return false;

  const std::vector<std::string> excluded = SimulatorPaths(tools);
  Result r;
  r.rootFreeBefore = FreeBytes(root);
  r.ramDiskOrder = DirectoryOrder(root + "/tmp/ramdisk");
  if (!CaptureTree(root, excluded, &r.before, error)) return false;

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = SysError("pipe");
    return false;
  }
  UniqueFd reportRead(report[0]);
  UniqueFd reportWrite(report[1]);
  if (unshare(CLONE_NEWPID) != 0) {
    *error = SysError("unshare the pid namespace");
    return false;
  }
  InitPlan plan = {&scenario, callback,      root,
                   recordDir, versionSource, reportWrite.Get()};
  pid_t init = fork();
  if (init < 0) {
    *error = SysError("fork the device's init");
    return false;
  }
  if (init == 0) {
    reportRead.Reset();
    InitMain(plan);
  }
  reportWrite.Reset();

  Supervision supervision = Supervise(init, scenario.timeLimitSeconds, &syslog);
  InitReport initReport = {};
  ssize_t got = read(reportRead.Get(), &initReport, sizeof(initReport));
  if (!supervision.timedOut) {
    if (got != static_cast<ssize_t>(sizeof(initReport))) {
      *error = "the device's init ended without a report";
      return false;
    }
    if (initReport.ended == 0) {
      *error = std::string("could not start the run: ") + initReport.error;
      return false;
    }
  }

  r.timedOut = supervision.timedOut;
  r.elapsed = supervision.elapsed;
  if (!r.timedOut) {
    r.exited = initReport.ended == 1;
    if (r.exited) {
      r.exitStatus = initReport.value;
    } else {
      r.termSignal = initReport.value;
    }
    r.feederAlive = initReport.feederAlive != 0;
    r.serviceManagerAlive = initReport.serviceManagerAlive != 0;
  }
  r.syslog = syslog.Lines();
  r.out = ReadFile(recordDir + "/stdout", kOutputLimit);
  r.err = ReadFile(recordDir + "/stderr", kOutputLimit);
  if (!CaptureTree(root, excluded, &r.after, error)) return false;
  DiffTrees(r.before, r.after, &r.created, &r.changed, &r.deleted);
  r.rootFreeAfter = FreeBytes(root);
  r.ramDiskMounts = MountsAt(root + "/tmp/ramdisk");
  if (!r.ramDiskMounts.empty()) {
    struct statvfs vfs;
    if (statvfs((root + "/tmp/ramdisk").c_str(), &vfs) == 0) {
      r.ramDiskSize = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    }
  }
  r.watchdogCalls = Lines(ReadFile(recordDir + "/watchdog", 1 << 20));
  r.sigintCount =
      static_cast<int>(Lines(ReadFile(recordDir + "/sigint", 1 << 20)).size());
  r.feederStarts =
      static_cast<int>(Lines(ReadFile(recordDir + "/feeder", 1 << 20)).size());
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
  if (!WriteFile(proc + "/setgroups", "deny")) {
    *error = SysError("write " + proc + "/setgroups");
    return false;
  }
  if (!WriteFile(proc + "/uid_map", uidMap)) {
    *error = SysError("write " + proc + "/uid_map");
    return false;
  }
  if (!WriteFile(proc + "/gid_map", gidMap)) {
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
  if (!FindHostTools(scenario.programDir, callback == nullptr, &tools, error)) {
    return false;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/vemo-sim.XXXXXX";
  if (mkdtemp(&base[0]) == nullptr) {
    *error = SysError("create a temporary directory");
    return false;
  }
  if (mkdir((base + "/root").c_str(), 0755) != 0 ||
      mkdir((base + "/rec").c_str(), 0755) != 0) {
    *error = SysError("create directories in " + base);
    RemoveTree(base);
    return false;
  }

  int up[2];
  int down[2];
  if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) {
    *error = SysError("pipe");
    RemoveTree(base);
    return false;
  }
  UniqueFd upRead(up[0]), upWrite(up[1]), downRead(down[0]), downWrite(down[1]);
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
    upRead.Reset();
    downWrite.Reset();
    SupervisorMain(scenario, callback, tools, base, upWrite.Get(),
                   downRead.Get());
  }
  upWrite.Reset();
  downRead.Reset();

  std::string message;
  bool ok = true;
  char first = 0;
  ssize_t n;
  while ((n = read(upRead.Get(), &first, 1)) < 0 && errno == EINTR) {
  }
  if (n == 1 && first == kUnshared) {
    std::string mapError;
    if (!WriteIdMaps(child, &mapError)) {
      *error = mapError;
      ok = false;
    } else if (!WriteAll(downWrite.Get(), std::string(1, kMapped)) ||
               !ReadMessage(upRead.Get(),
                            scenario.timeLimitSeconds + kSupervisorGraceSeconds,
                            &message)) {
      *error = "the simulator did not finish";
      ok = false;
    }
  } else if (n == 1) {
    message = std::string(1, first);
    ReadMessage(upRead.Get(), kSupervisorGraceSeconds, &message);
  } else {
    *error = "the simulator ended before it started";
    ok = false;
  }
  if (!ok) kill(child, SIGKILL);
  downWrite.Reset();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  RemoveTree(base);
  if (!ok) return false;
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
