// Three processes make one simulated run:
//
// - the caller, which stays in the host's namespaces, writes the user
//   namespace's id maps for its child and reads the encoded Result back;
// - the supervisor, in new user, mount, network, IPC, UTS and cgroup
//   namespaces, which builds the device below a host temporary directory,
//   listens on the device's /dev/log, reads the run's output, enforces the
//   time limit and takes the snapshots before and after;
// - the device's init, pid 1 of a new pid namespace, which mounts /proc,
//   makes the device's root the root of a mount namespace of its own (the
//   host's tree unmounted), starts the service manager and the program (or
//   the callback), reaping whatever is orphaned on the way.
//
// When init exits the kernel kills every process left in its pid namespace,
// so nothing a run starts outlives it; when the supervisor exits, its mount
// namespace and with it every mount of the device are gone.
#include "sim/Simulator.h"

#include <fcntl.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/FdIo.h"
#include "base/RemoveTree.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "sim/ArmEmulation.h"
#include "sim/DeviceBuilder.h"
#include "sim/DeviceInit.h"
#include "sim/DevicePaths.h"
#include "sim/DeviceSeal.h"
#include "sim/ExecRecord.h"
#include "sim/FileTree.h"
#include "sim/HandOffWatch.h"
#include "sim/HostTree.h"
#include "sim/IdMaps.h"
#include "sim/ResultCodec.h"
#include "sim/StreamCapture.h"
#include "sim/SysIo.h"
#include "sim/SyslogSink.h"

namespace vemo {
namespace sim {

using base::RemoveTree;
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

// Bytes of each recorded stream (standard output, standard error, the
// system call trace) that are kept.
constexpr std::size_t kOutputLimit = 16u << 20;

// Bytes of one stream (or of the system log) read in one round of the
// supervision, after which the time limit is looked at again: writers that
// keep a pipe or the log's socket full would otherwise never let a read find
// it empty.
constexpr std::size_t kDrainBudget = 1u << 20;

// The RAM disk's mounts in the supervisor's mount namespace, bottom first.
std::vector<MountEntry> MountsAt(const std::string& mountPoint) {
  std::vector<MountEntry> mounts;
  for (const std::string& line :
       SplitLines(ReadFile("/proc/self/mountinfo", 4u << 20))) {
    MountInfoLine parsed;
    if (!ParseMountInfo(line, &parsed) || parsed.mountPoint != mountPoint) {
      continue;
    }
    MountEntry mount;
    mount.fstype = parsed.fstype;
    mount.source = parsed.source;
    mount.options = parsed.options;
    mounts.push_back(mount);
  }
  return mounts;
}

// Where the device's programs are kept, outside its "/".
std::string StoreDir(const std::string& base) { return base + "/store"; }

// The RAM disk's subtree is read as the device sees it: the run mounts a
// new one there, and that one's files are what it installed.
constexpr char kRamDiskPath[] = "/tmp/ramdisk";

// Where the snapshots read the device (MakeView).
std::string ViewDir(const std::string& base) { return base + "/view"; }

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

// The program's process as the supervisor sees it from outside the device:
// its host pid, from the kernel's credentials of the one datagram it sent
// before it started the program, and whether any process traced it while
// the supervisor looked (each round of the supervision; HandOffWatch sees a
// tracer of the hand-off whatever the timing).
class ProgramWatch {
 public:
  bool Open(std::string* error) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0,
                   ends) != 0) {
      *error = SysError("socketpair");
      return false;
    }
    read_.reset(ends[0]);
    write_.reset(ends[1]);
    if (!PassSenders(read_.get())) {
      *error = SysError("ask for the sender of the program's announcement");
      return false;
    }
    return true;
  }
  // The end init's child announces itself on, and its closing once init
  // holds it.
  int AnnounceFd() const { return write_.get(); }
  void CloseAnnounceEnd() { write_.reset(); }
  int Fd() const { return read_.get(); }

  // Takes the announcement, once: the sender's pid, and the exec record's
  // listener (or why the kernel refused it) that comes with it.
  void Look(ExecRecord* record) {
    if (pid_ == 0) {
      char text[512];
      int sender = 0;
      ScopedFd listener;
      const ssize_t n =
          ReceiveFrom(read_.get(), text, sizeof(text), &sender, &listener);
      if (n >= 1 && static_cast<std::size_t>(n) <= sizeof(text) &&
          text[0] == 'p') {
        pid_ = sender;
        recordWhy_.assign(text + 1, static_cast<std::size_t>(n) - 1);
        if (listener.valid()) {
          record->Take(std::move(listener));
        } else if (recordWhy_.empty()) {
          recordWhy_ = "no exec record came with the program's start";
        }
      }
    }
    if (pid_ != 0 && !traced_) traced_ = TracerOf(pid_) != 0;
  }
  const std::string& RecordWhy() const { return recordWhy_; }
  pid_t Pid() const { return pid_; }
  bool Traced() const { return traced_; }

 private:
  ScopedFd read_;
  ScopedFd write_;
  pid_t pid_ = 0;
  bool traced_ = false;
  std::string recordWhy_;
};

// How often the supervision looks at the program's tracer while nothing
// else wakes it.
constexpr int kTracerLookMs = 20;

struct Supervision {
  bool timedOut = false;
  int initStatus = 0;
  std::chrono::milliseconds elapsed{0};
};

// The run's recorded streams, read while it runs.
struct Streams {
  StreamCapture out;
  StreamCapture err;
  StreamCapture trace;
};

// Waits for init to exit, collecting syslog datagrams and the run's streams
// meanwhile; kills the whole device when the limit passes. When init is
// gone every writer of the streams is gone, so they are read to their end.
Supervision Supervise(pid_t init, int seconds, SyslogSink* syslog,
                      HandOffWatch* handOff, ProgramWatch* program,
                      ExecRecord* record, Streams* streams,
                      ScopedFd* traceKeeper) {
  StreamCapture* const captures[] = {&streams->out, &streams->err,
                                     &streams->trace};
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
    // Without a pidfd, init's end is noticed by polling; until a tracer of
    // the program is seen, it is looked for every kTracerLookMs.
    long long wait = left.count() + 1;
    if (!pidFd.valid() || !program->Traced()) {
      wait = std::min<long long>(wait, kTracerLookMs);
    }
    pollfd fds[8] = {{syslog->Fd(), POLLIN, 0},
                     {handOff->Fd(), POLLIN, 0},
                     {program->Fd(), POLLIN, 0},
                     {record->Fd(), POLLIN, 0}};
    nfds_t count = 4;
    for (StreamCapture* capture : captures) {
      fds[count++] = {capture->Fd(), POLLIN, 0};
    }
    if (pidFd.valid()) fds[count++] = {pidFd.get(), POLLIN, 0};
    poll(fds, count, static_cast<int>(wait));
    program->Look(record);
    record->Answer();
    handOff->Accept();
    syslog->Drain(kDrainBudget);
    for (StreamCapture* capture : captures) capture->Drain(kDrainBudget);
  }
  supervision.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now() - start);
  syslog->Drain();
  traceKeeper->reset();
  for (StreamCapture* capture : captures) capture->Drain();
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

// A program's name as argv[0] gives it: "sh" for "/bin/sh".
std::string NameOf(const ExecCall& call) {
  return call.argv.empty() ? ""
                           : call.argv[0].substr(call.argv[0].rfind('/') + 1);
}

bool IsShellCommand(const ExecCall& call) {
  return NameOf(call) == "sh" && call.argv.size() >= 3 && call.argv[1] == "-c";
}

// Who started each recorded caller, from the parents the kernel gave; and
// the runs of the watchdog command that the record shows where the
// stand-in does not answer it (a shell that runs its own applet). Such a
// run counts as the stand-in's does, seen from outside the device: made by
// a process the program started or by a child of the shell it started,
// and only as that process's first program or the one its shell executed
// in its place, never by a program that such a shell started in turn (the
// validator, and whatever it executes).
void TakeExecRecord(pid_t program, Result* r) {
  std::map<int, std::size_t> latest;  // each caller's exec before, by pid
  auto before = [&](int pid) -> const ExecCall* {
    const auto found = latest.find(pid);
    return found == latest.end() ? nullptr : &r->execs[found->second];
  };
  for (std::size_t i = 0; i < r->execs.size(); ++i) {
    ExecCall& call = r->execs[i];
    const ExecCall* earlier = before(call.pid);
    const ExecCall* parents = before(call.parent);
    if (program == 0) {
      call.startedBy = "other";
    } else if (call.pid == program) {
      call.startedBy = "program";
    } else if (call.parent == program) {
      call.startedBy = "runner";
    } else if (parents != nullptr && parents->parent == program &&
               IsShellCommand(*parents)) {
      call.startedBy = "runner's shell";
    } else {
      call.startedBy = "other";
    }
    latest[call.pid] = i;
    // A program the device did not have when the run began came with the
    // container: the run writes no other files it executes.
    if ((call.from == "image" || call.from == "device") &&
        r->Before(call.program) == nullptr) {
      call.from = "container";
    }
    // Only an exec of a program that is there: a shell that finds none
    // prints "not found", and the command never ran.
    if (NameOf(call) != "watchdog" || call.path == paths::kWatchdog ||
        call.program.empty()) {
      continue;
    }
    std::string arguments;
    for (std::size_t arg = 1; arg < call.argv.size(); ++arg) {
      arguments += (arg > 1 ? " " : "") + call.argv[arg];
    }
    const bool first = earlier == nullptr || IsShellCommand(*earlier);
    if (first &&
        (call.startedBy == "runner" || call.startedBy == "runner's shell")) {
      r->watchdogCalls.push_back(arguments);
      if (call.ancestorTraced) r->programTraced = true;
    } else {
      r->refusedWatchdogCalls.push_back("\"watchdog " + arguments +
                                        "\": not run by the runner");
    }
  }
}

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

// The device as the snapshots read it: its root file system, and /tmp's
// where that is one of its own, each bound alone at base/view. The binds are
// private and not recursive, so nothing the run mounts over a folder, here
// or in the device, covers what lies beneath in this view.
bool MakeView(const Scenario& scenario, const std::string& base,
              std::string* error) {
  const std::string view = ViewDir(base);
  if (mkdir(view.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = SysError("mkdir " + view);
    return false;
  }
  const std::string root = base + "/root";
  if (mount(root.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      (scenario.tmpSize != 0 &&
       mount((root + "/tmp").c_str(), (view + "/tmp").c_str(), nullptr, MS_BIND,
             nullptr) != 0)) {
    *error = SysError("bind the device's file systems at " + view);
    return false;
  }
  return true;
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
  if (!BuildDevice(scenario, tools, root, base + "/rec", StoreDir(base),
                   error)) {
    return false;
  }
  if (!syslog->Bind(root + "/dev/log", error)) return false;
  if (!FillRoot(scenario, root, error)) return false;
  if (!MakeView(scenario, base, error)) return false;
  // Shared, the device's mounts stay peers of the copies that init's own
  // mount namespace gets, so what the run mounts is seen here.
  if (mount(nullptr, root.c_str(), nullptr, MS_SHARED | MS_REC, nullptr) != 0) {
    *error = SysError("share the device's mounts");
    return false;
  }
  return true;
}

// Pipes for the run's standard output and error, read by the supervisor,
// and the trace FIFO. *traceKeeper holds the FIFO open for writing, so it
// reads as empty rather than ended until the run is over.
bool OpenStreams(const std::string& recordDir, Streams* streams,
                 ScopedFd* outWrite, ScopedFd* errWrite, ScopedFd* traceKeeper,
                 std::string* error) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = SysError("pipe");
    return false;
  }
  streams->out = StreamCapture(ScopedFd(out[0]), kOutputLimit);
  outWrite->reset(out[1]);
  if (pipe2(err, O_CLOEXEC) != 0) {
    *error = SysError("pipe");
    return false;
  }
  streams->err = StreamCapture(ScopedFd(err[0]), kOutputLimit);
  errWrite->reset(err[1]);
  const std::string trace = paths::RecordPath(recordDir, paths::kSyscallRecord);
  ScopedFd traceRead(open(trace.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  traceKeeper->reset(open(trace.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!traceRead.valid() || !traceKeeper->valid()) {
    *error = SysError("open " + trace);
    return false;
  }
  streams->trace = StreamCapture(std::move(traceRead), kOutputLimit);
  return true;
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
  r->deviceMounts = report.newMounts;
  r->programPeakKib = report.peakKib;
}

// What the run left on the device and in the stand-ins' records.
bool CollectAfterRun(const std::string& base,
                     const std::vector<std::string>& excluded, Result* r,
                     std::string* error) {
  const std::string root = base + "/root";
  const std::string recordDir = base + "/rec";
  const std::string view = ViewDir(base);
  if (!CaptureTree(view, excluded, &r->after, error, root, kRamDiskPath)) {
    return false;
  }
  DiffTrees(r->before, r->after, &r->created, &r->changed, &r->deleted);
  if (!FreeBytes(root, &r->rootFreeAfter, error)) return false;
  r->ramDiskMounts = MountsAt(root + "/tmp/ramdisk");
  if (!r->ramDiskMounts.empty()) {
    struct statvfs vfs;
    if (statvfs((root + "/tmp/ramdisk").c_str(), &vfs) == 0) {
      r->ramDiskSize = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    }
  }
  r->sigintCount = static_cast<int>(
      SplitLines(ReadRecord(paths::RecordPath(recordDir, paths::kSigintRecord),
                            1 << 20))
          .size());
  return true;
}

// Builds the device, runs init and collects the Result. Runs in the user
// and mount namespaces made for it.
bool SuperviseRun(const Scenario& scenario,
                  const std::function<int()>* callback, HostTools* hostTools,
                  const std::string& base, Result* result, std::string* error) {
  const HostTools& tools = *hostTools;
  const std::string root = base + "/root";
  const std::string recordDir = base + "/rec";
  SyslogSink syslog;
  std::string versionSource;
  if (!PrepareDevice(scenario, tools, base, &syslog, &versionSource, error)) {
    return false;
  }
  // The kernel opens the emulator once, at the registration, and keeps it:
  // through the caller's own descriptor, since the caller's folders may be
  // closed to device root, so that the emulator need not be copied unless
  // the upgrader itself runs under it.
  std::string armWhy;
  std::string emulator;
  if (!tools.arm.path.empty()) {
    emulator = tools.upgraderIsArm
                   ? StoredProgram(StoreDir(base), "emulator")
                   : "/proc/self/fd/" +
                         std::to_string(tools.sources.at(tools.arm.path).get());
  }
  const ArmPrograms arm =
      RegisterArmPrograms(emulator, root + paths::kBinfmt, &armWhy);
  // The planted files are copied: the device starts without their sources'
  // descriptors and with the limit on open files its caller had.
  if (!CloseSources(hostTools, error)) return false;

  const std::vector<std::string> excluded = SimulatorPaths(tools);
  Result r;
  if (!tools.upgrader.empty() &&
      !RangeMd5(StoredProgram(StoreDir(base), "upgrader"), 0, kToTheEnd,
                nullptr, &r.upgraderMd5, error)) {
    return false;
  }
  if (!FreeBytes(root, &r.rootFreeBefore, error)) return false;
  ListDirectory(root + "/tmp/ramdisk", &r.ramDiskOrder);
  if (!CaptureTree(ViewDir(base), excluded, &r.before, error, root,
                   kRamDiskPath)) {
    return false;
  }
  ExecWatch feederWatch;
  if (!scenario.FeederPath().empty() &&
      scenario.feeder != Scenario::Feeder::kMissing &&
      !feederWatch.Watch(root + scenario.FeederPath())) {
    *error = SysError("watch the feeder");
    return false;
  }

  Streams streams;
  ScopedFd outWrite, errWrite, traceKeeper;
  if (!OpenStreams(recordDir, &streams, &outWrite, &errWrite, &traceKeeper,
                   error)) {
    return false;
  }
  ProgramWatch program;
  if (!program.Open(error)) return false;
  HandOffWatch handOff;
  if (!handOff.Listen(error)) return false;
  handOff.SetPrograms(
      ReadFile(StoredProgram(StoreDir(base), "watchdog"), 256u << 20),
      ReadFile(StoredProgram(StoreDir(base), "sh"), 256u << 20));
  InitPlan plan;
  plan.scenario = &scenario;
  plan.announceFd = program.AnnounceFd();
  plan.feederBytes =
      ReadFile(StoredProgram(StoreDir(base), "feeder"), 256u << 20);
  plan.callback = callback;
  plan.root = root;
  plan.versionSource = versionSource;
  plan.outFd = outWrite.get();
  plan.errFd = errWrite.get();
  plan.emulated = tools.upgraderIsArm;
  if (!tools.arm.path.empty()) {
    plan.armEnvironment =
        ArmEmulatorEnvironment(tools.arm, scenario.KernelRelease());
  }
  ExecRecord record;
  record.SetDeviceLabel(scenario.rootImage.empty() ? "device" : "image");
  std::vector<std::string> stored;
  ListDirectory(StoreDir(base), &stored);
  for (const std::string& name : stored) {
    record.AddStandIn(StoreDir(base) + "/" + name);
  }
  if (!scenario.FeederPath().empty()) {
    record.AddStandIn(root + scenario.FeederPath());
  }
  pid_t init = -1;
  ScopedFd report;
  if (!StartInit(plan, &init, &report, error)) return false;
  // Only the device may hold the write ends, or the streams never end.
  outWrite.reset();
  errWrite.reset();
  program.CloseAnnounceEnd();

  Supervision supervision =
      Supervise(init, scenario.timeLimitSeconds, &syslog, &handOff, &program,
                &record, &streams, &traceKeeper);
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
  r.execs = record.TakeCalls();
  ExecRecord::MarkArm(ViewDir(base), &r.execs);
  r.syslog = syslog.Lines();
  // The program's process announced itself before it started the program;
  // the kernel's credentials of that datagram name it, whatever the device
  // did later.
  program.Look(&record);
  const pid_t programPid = program.Pid();
  r.programTraced = program.Traced() || handOff.ProgramTraced(programPid);
  for (SyslogLine& line : r.syslog) {
    line.fromProgram = programPid != 0 && line.senderPid == programPid;
  }
  r.watchdogCalls = handOff.Calls(programPid, &r.refusedWatchdogCalls);
  r.execsDropped = record.Dropped();
  if (!record.Recording()) r.execRecordWhy = program.RecordWhy();
  TakeExecRecord(programPid, &r);
  if (syslog.CutBytes() > 0) {
    SyslogLine cut;
    cut.facility = -1;
    cut.priority = -1;
    cut.text = "(cut here: the device sent " +
               std::to_string(syslog.CutBytes()) +
               " more bytes to the system log)";
    r.syslog.push_back(cut);
  }
  if (!CollectAfterRun(base, excluded, &r, error)) return false;
  r.out = streams.out.Text();
  r.outWritten = streams.out.Written();
  r.err = streams.err.Text();
  r.errWritten = streams.err.Written();
  r.syscallTrace = streams.trace.Text();
  r.syscallTraceWritten = streams.trace.Written();
  r.upgrader = tools.upgrader;
  r.emulated = tools.upgraderIsArm;
  r.armEmulator = tools.arm.path;
  r.armEmulatorBuild = tools.arm.build;
  r.oldKernel = UsesOldKernel(tools.arm, scenario.KernelRelease());
  r.armPrograms = arm;
  if (arm == ArmPrograms::kNotRunnable) r.armProgramsWhy = armWhy;
  *result = std::move(r);
  return true;
}

[[noreturn]] void SupervisorMain(const Scenario& scenario,
                                 const std::function<int()>* callback,
                                 HostTools* tools, const std::string& base,
                                 int toCaller, int fromCaller) {
  // The supervisor must not outlive the caller that waits for it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto fail = [&](const std::string& error) {
    WriteAll(toCaller, std::string(1, kFailure) + error);
    _exit(0);
  };
  std::string error;
  if (!UnshareDeviceNamespaces(&error)) fail(error);
  if (!WriteAll(toCaller, std::string(1, kUnshared))) _exit(1);
  char go = 0;
  if (read(fromCaller, &go, 1) != 1 || go != kMapped) _exit(1);
  if (!BecomeDeviceRoot(&error)) fail(error);
  // A session keyring of its own, empty: the caller's keys stay the
  // caller's.
  if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 &&
      errno != ENOSYS) {
    fail(SysError("join a session keyring of the device's own"));
  }
  // Run as root, device root is another host user, who must be let through
  // the directories above the run's own; said here rather than as a refused
  // write somewhere in the build.
  if (access(base.c_str(), W_OK | X_OK) != 0) {
    fail(SysError("the device's root cannot use the run directory " + base +
                  " ($TMPDIR must let other users pass, as /tmp does)"));
  }
  umask(0);
  Result result;
  if (!SuperviseRun(scenario, callback, tools, base, &result, &error)) {
    fail(error);
  }
  WriteAll(toCaller, std::string(1, kResult) + EncodeResult(result));
  _exit(0);
}

bool WriteIdMaps(pid_t child, const IdMaps& maps, std::string* error) {
  const std::string proc = "/proc/" + std::to_string(child);
  const std::string& uidMap = maps.uidMap;
  const std::string& gidMap = maps.gidMap;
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
// base/rec receives the records. It belongs to device root's host ids.
bool MakeRunDirectory(const IdMaps& maps, std::string* base,
                      std::string* error) {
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
  for (const char* dir : {"", "/root", "/rec"}) {
    const std::string path = *base + dir;
    if (chown(path.c_str(), maps.hostRootUid, maps.hostRootGid) != 0) {
      *error = SysError("chown " + path);
      RemoveTree(*base);
      return false;
    }
  }
  return true;
}

// The caller's side of the supervisor's start: it maps the ids of the user
// namespace the supervisor made, lets it go on and reads its message. False
// when the supervisor must be killed.
bool TalkToSupervisor(pid_t child, const IdMaps& maps, int upRead,
                      int downWrite, int seconds, std::string* message,
                      std::string* error) {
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
  if (!WriteIdMaps(child, maps, error)) return false;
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

// Makes the run's directory, starts the supervisor and waits for its
// message. The caller's descriptors of the planted files' sources are
// closed once the supervisor has its own.
bool StartSupervisor(const Scenario& scenario,
                     const std::function<int()>* callback, HostTools* tools,
                     Result* result, std::string* error) {
  const IdMaps maps = DeviceIdMaps(geteuid(), getegid());
  std::string base;
  if (!MakeRunDirectory(maps, &base, error)) return false;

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
  const bool ok = CloseSources(tools, error) &&
                  TalkToSupervisor(child, maps, upRead.get(), downWrite.get(),
                                   scenario.timeLimitSeconds, &message, error);
  if (!ok) kill(child, SIGKILL);
  downWrite.reset();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  RemoveTree(base);
  return ok && TakeMessage(message, result, error);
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
  bool ok = OpenSources(scenario, &tools, error) &&
            StartSupervisor(scenario, callback, &tools, result, error);
  // Whatever failed, the caller's limit on open files is its own again.
  std::string closeError;
  if (!CloseSources(&tools, &closeError) && ok) {
    *error = closeError;
    ok = false;
  }
  return ok;
}

}  // namespace

bool Run(const Scenario& scenario, Result* result, std::string* error) {
  return Simulate(scenario, nullptr, result, error);
}

bool RunFunction(const Scenario& scenario, const std::function<int()>& callback,
                 Result* result, std::string* error) {
  return Simulate(scenario, &callback, result, error);
}

bool SimulatorAvailable(std::string* why, const std::string& programDir) {
  // One probe for each program directory: another one has stand-ins of
  // its own, which may be missing.
  struct Answer {
    bool available = false;
    std::string reason;
  };
  static std::mutex lock;
  static std::map<std::string, Answer> answers;
  const std::lock_guard<std::mutex> held(lock);
  auto known = answers.find(programDir);
  if (known == answers.end()) {
    Answer answer;
    Scenario probe;
    probe.programDir = programDir;
    probe.rootSize = 8u << 20;
    probe.ramDiskSize = 1u << 20;
    probe.timeLimitSeconds = 20;
    Result result;
    std::string error;
    if (!RunFunction(
            probe, [] { return 0; }, &result, &error)) {
      answer.reason = "device simulator unavailable: " + error;
    } else if (!result.exited || result.exitStatus != 0) {
      answer.reason =
          "device simulator unavailable: a probe run did not exit 0";
    } else {
      answer.available = true;
    }
    known = answers.emplace(programDir, answer).first;
  }
  if (!known->second.available && why != nullptr) *why = known->second.reason;
  return known->second.available;
}

}  // namespace sim
}  // namespace vemo
