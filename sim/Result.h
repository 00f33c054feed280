// What one simulated run produced: how it ended, what it logged and printed,
// how the device's files and RAM disk looked before and after, and what the
// stand-ins recorded. A plain value filled by the simulator (Simulator.h).
#ifndef VEMO_SIM_RESULT_H_
#define VEMO_SIM_RESULT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/ArmEmulation.h"

namespace vemo {
namespace sim {

// One datagram received at the device's "/dev/log".
struct SyslogLine {
  int facility = 0;   // PRI >> 3
  int priority = 0;   // PRI & 7
  std::string ident;  // the tag before the message ("upgrader[12]")
  std::string text;   // the message, exactly as sent (a "\n" included)
  // Who sent it, from the kernel's credentials of the datagram rather than
  // from anything in it: the sender's pid as the host numbers it (0 when
  // unknown), and whether that is the program's own process, not one it
  // started or any other process of the device.
  int senderPid = 0;
  bool fromProgram = false;
  // The sender's process name when the datagram was read ("" when it had
  // gone): a label for the reports, set by the sender itself.
  std::string sender;
};

// One object of the device's file tree.
struct TreeEntry {
  enum class Kind { kFile, kDirectory, kSymlink, kOther };

  std::string path;  // device path, "/etc/upgrade_started"
  Kind kind = Kind::kOther;
  std::uint64_t size = 0;
  unsigned int mode = 0;  // permission bits (07777)
  unsigned int uid = 0;
  std::int64_t mtime = 0;
  std::uint64_t nlink = 0;
  std::uint64_t hash = 0;  // of a regular file's contents (64 bit)
  std::string target;      // a symbolic link's target
};

// One file system mounted at "/tmp/ramdisk" after the run, bottom first.
struct MountEntry {
  std::string fstype;
  std::string source;
  std::string options;  // the file system's own options ("rw,size=46080k")
};

// One execve of the program's process or of a process it started, as the
// kernel held it before it went on (ExecRecord.h).
struct ExecCall {
  int pid = 0;  // host pids of the caller and of its parent then
  int parent = 0;
  std::string path;               // as given to execve
  std::vector<std::string> argv;  // the first 32 arguments, 1 KiB each
  // The device file that path names, its last links followed ("/bin/sh"
  // -> "/bin/busybox"); "" when it could not be found. Whether it is a
  // 32-bit ARM program, and where it came from: "stand-in" (the
  // simulator's), "image" (the root image's), "device" (the device tree
  // the simulator made), "container" (not on the device when the run
  // began), "" when unknown.
  std::string program;
  bool arm = false;
  std::string from;
  // Who started the caller, from its parent: "program" (the program's own
  // process, its own start included), "runner" (a process the program
  // started), "runner's shell" (a process that a shell the program
  // started started), "other". Set by the simulator once the program's
  // pid is known.
  std::string startedBy;
  // Whether the caller's parent or grandparent had a tracer then.
  bool ancestorTraced = false;
};

struct Result {
  // How the program (or the callback) ended.
  bool timedOut = false;
  bool exited = false;  // ended by exit; exitStatus is then valid
  int exitStatus = -1;
  int termSignal = 0;  // the signal that ended it, when not exited
  std::chrono::milliseconds elapsed{0};

  // What the device sent to "/dev/log": the first 16 MiB of datagrams, and
  // after them, when more came, one line "(cut here: the device sent N more
  // bytes to the system log)" with priority and facility -1.
  std::vector<SyslogLine> syslog;
  // Standard output of the run and everything it started, and standard
  // error, likewise: the first 16 MiB of each. *Written counts every byte
  // written, so a record was cut where it exceeds the text's size.
  std::string out;
  std::string err;
  std::uint64_t outWritten = 0;
  std::uint64_t errWritten = 0;

  // Device file trees (the simulator's own mounts left out), sorted by path,
  // and the device paths that differ between them.
  std::vector<TreeEntry> before;
  std::vector<TreeEntry> after;
  std::vector<std::string> created;
  std::vector<std::string> changed;
  std::vector<std::string> deleted;

  std::uint64_t rootFreeBefore = 0;  // free bytes on "/" as the run began
  std::uint64_t rootFreeAfter = 0;
  // Entry names of "/tmp/ramdisk/" in the order readdir returned them as
  // the run began, "." and ".." left out.
  std::vector<std::string> ramDiskOrder;
  std::vector<MountEntry> ramDiskMounts;  // after the run
  std::uint64_t ramDiskSize = 0;          // size of the top mount, 0 if none
  // Every file system the run mounted in the device, as "TYPE at PATH" in
  // the order of the device's mount table. The trees above are read from a view
  // of the device that these do not cover (but for the RAM disk's, read as the
  // device sees it), so nothing the run mounts hides what it changed beneath.
  std::vector<std::string> deviceMounts;

  // Recordings of the stand-ins.
  // The arguments of each run of the watchdog command, joined: runs of the
  // stand-in itself by the program's own process (or the shell it started),
  // as seen from outside the device, and where a shell answers the command
  // with a program of the device's own (busybox's applet), its exec under
  // that name in the exec record, made by the same processes. Every other
  // run reported or recorded, one line each saying why it does not count.
  std::vector<std::string> watchdogCalls;
  std::vector<std::string> refusedWatchdogCalls;
  // Every program the run executed, from the kernel (ExecRecord.h); when
  // the record could not be made, execRecordWhy says why.
  std::vector<ExecCall> execs;
  std::uint64_t execsDropped = 0;
  std::string execRecordWhy;
  int sigintCount = 0;
  bool feederStarted = false;  // the feeder's program file was executed
  // When the program had ended: whether the feeder and the service manager
  // were still running, and the names of any other processes still running.
  bool feederAlive = false;
  bool serviceManagerAlive = false;
  std::vector<std::string> stillRunning;

  // Whether another process traced the program's process while it ran, as
  // seen from outside the device: what it did may then not be its own.
  bool programTraced = false;

  // Host path of the upgrader that ran, the MD5 (lower-case hex) of the
  // bytes that ran, copied from it before the device was built, and whether
  // it ran under qemu.
  std::string upgrader;
  std::string upgraderMd5;
  bool emulated = false;
  // Peak resident memory of the program in KiB (ru_maxrss), qemu's own
  // included when it ran emulated; 0 when it timed out.
  std::uint64_t programPeakKib = 0;

  // How the device ran ARM programs: the emulator (host path, empty for
  // none) and what it was built from (ArmEmulator::build, empty for
  // Debian's own), whether the 2.6.35 personality was on, and how an exec
  // of an ARM program other than the upgrader reached it.
  std::string armEmulator;
  std::string armEmulatorBuild;
  bool oldKernel = false;
  ArmPrograms armPrograms = ArmPrograms::kNotRunnable;
  std::string armProgramsWhy;  // when kNotRunnable: why

  // qemu's trace of the system calls of an upgrader that ran emulated, one
  // "PID call(arguments) = result" per line; empty when it ran natively.
  // Cut at 16 MiB like the output.
  std::string syscallTrace;
  std::uint64_t syscallTraceWritten = 0;

  // Lookups: the entry for `path`, or nullptr.
  const TreeEntry* Before(const std::string& path) const;
  const TreeEntry* After(const std::string& path) const;
  // Whether `path` is in the created, changed or deleted list.
  bool WasCreated(const std::string& path) const;
  bool WasChanged(const std::string& path) const;
  bool WasDeleted(const std::string& path) const;
  // The syslog lines as "<priority> <text>", for compact comparisons.
  std::vector<std::string> SyslogTexts() const;
};

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_RESULT_H_
