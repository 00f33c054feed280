// What a simulated device looks like before a run: the size of its root file
// system, the files on it, its RAM disk, its kernel version text, the
// command line of the run and the time allowed. A plain value; the simulator
// (Simulator.h) builds a fresh device from it for every run.
#ifndef VEMO_SIM_SCENARIO_H_
#define VEMO_SIM_SCENARIO_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vemo {
namespace sim {

// One object planted in the device, at an absolute device path. Missing
// parent directories are created (mode 0755). It replaces a file or link of
// the device's own tree at that path; a directory planted where one exists
// only sets its mode (and its owner, when not root).
struct PlantedFile {
  enum class Kind { kFile, kDirectory, kSymlink, kHardLink, kFifo };

  std::string path;
  Kind kind = Kind::kFile;
  // kFile: the contents; when empty, `size` zero bytes are written instead.
  std::string contents;
  std::uint64_t size = 0;
  // kFile: when not empty, the host file whose bytes are copied in instead
  // of `contents` and `size`, so that a large file is never held in memory.
  std::string source;
  unsigned int mode = 0644;  // kFile, kDirectory and kFifo
  // Modification time in seconds since the epoch; unset keeps the time of
  // creation. Applied after everything is planted, so a directory keeps it.
  std::optional<std::int64_t> mtime;
  // Owner; must be mapped in the simulator's user namespace (uid 0 always
  // is; other uids only when the simulator runs as root on the host).
  unsigned int uid = 0;
  unsigned int gid = 0;
  // kSymlink: the link's target text. kHardLink: the device path of an
  // already planted file that gets this second name.
  std::string target;
  // Bind-mount the object read-only onto itself after planting: it can then
  // be neither deleted nor changed, like a file on a read-only mount.
  bool readOnlyBind = false;
};

PlantedFile File(const std::string& path, const std::string& contents,
                 unsigned int mode = 0644);
PlantedFile SizedFile(const std::string& path, std::uint64_t size,
                      unsigned int mode = 0644);
PlantedFile Directory(const std::string& path, unsigned int mode = 0755);
PlantedFile Symlink(const std::string& path, const std::string& target);
PlantedFile HardLink(const std::string& path, const std::string& existing);
PlantedFile Fifo(const std::string& path, unsigned int mode = 0644);

struct Scenario {
  enum class RamDisk {
    kTmpfs,      // "/tmp/ramdisk/" is a tmpfs of its own (the device's case)
    kDirectory,  // a plain directory of the file system below it
    kMissing,    // no "/tmp/ramdisk/" at all
  };
  enum class ProcVersion {
    kText,        // "/proc/version" reads as `kernelVersion`
    kCannotRead,  // it opens, but the first read delivers nothing
    kCannotOpen,  // opening it fails
  };
  enum class Feeder {
    kInstalled,      // the stand-in feeder, executable, at `FeederPath()`
    kNotExecutable,  // the same file with mode 0644
    kMissing,        // nothing at that path
  };

  // Size of the tmpfs holding "/".
  std::uint64_t rootSize = 64ull << 20;
  // When set, a fill file is written after everything else is planted so
  // that exactly this many bytes are free on "/" (a multiple of the page
  // size, and no more than is free without it).
  std::optional<std::uint64_t> freeBytes;
  // When non-zero, "/tmp" is a tmpfs of its own of this size.
  std::uint64_t tmpSize = 0;

  RamDisk ramDisk = RamDisk::kTmpfs;
  std::uint64_t ramDiskSize = 64ull << 20;

  // Host path of the root file system the firmware's build made, a tar
  // archive, plain or compressed (sim/RootImage.h); empty for the
  // simulator's own tree. Its programs are the device's: the host's busybox,
  // dash and pkill are then not bound, only the stand-ins, the upgrader, the
  // host's libraries and the simulator's own mounts, which replace what the
  // image has at their paths.
  std::string rootImage;

  // Planted in this order, after the device's own tree and the RAM disk, so
  // entries of "/tmp/ramdisk/" are created in the order they appear here.
  std::vector<PlantedFile> files;

  ProcVersion procVersion = ProcVersion::kText;
  std::string kernelVersion =
      "Linux version 2.6.35.3-00227-geccd148 (build@vemo) (gcc version "
      "4.7.2) #1 PREEMPT Tue Mar 5 10:00:00 UTC 2019\n";

  // Command line of the run, argv[0] included. The program is always the
  // upgrader at "/usr/sbin/upgrader"; argv[0] is only the name it is given.
  std::vector<std::string> argv = {"upgrader", "/opt/wdfeeder"};
  Feeder feeder = Feeder::kInstalled;
  // Where the feeder is put; empty means argv[1] when that is an absolute
  // path (so the run starts, kills and deletes the stand-in).
  std::string feederPath;

  // Start the stand-in service manager before the run.
  bool serviceManager = true;

  // Put VEMO_SIMULATED_DEVICE=1 in the environment of the device's
  // programs, which a host build of the runner requires before it runs.
  bool simulatedDeviceMark = true;

  // Other programs of the device, started in this order before the run
  // (after the service manager), each as `uid` with its standard input,
  // output and error on /dev/null; argv[0] is the device path run. They are
  // not waited for: whatever still runs when the run ends is listed in
  // Result::stillRunning under its process name.
  struct Background {
    std::vector<std::string> argv;
    unsigned int uid = 0;
  };
  std::vector<Background> background;

  // How the run's standard output reaches the simulator: recorded
  // (Result::out), a pipe whose reader has gone, or closed altogether;
  // `closedDescriptors` closes any of 0, 1 and 2 before the exec.
  enum class Stdout { kRecorded, kBrokenPipe };
  Stdout stdoutTo = Stdout::kRecorded;
  std::vector<int> closedDescriptors;
  // What the parent leaves the run: signals blocked across the exec, and an
  // alarm of this many seconds set just before it (0 for none).
  std::vector<int> blockedSignals;
  unsigned int alarmSeconds = 0;

  // The run is killed, and reported as timed out, after this long.
  int timeLimitSeconds = 30;

  // Directory of the upgrader, the stand-in programs and the emulator on the
  // host: a build's bin/ or an installed tree's; it must be given.
  std::string programDir;

  // Host path of the upgrader to run instead of programDir's; empty means
  // programDir's. A 32-bit ARM program runs
  // under qemu user mode as an ARMv5TE CPU that reports the release in
  // `kernelVersion`, with the 2.6.35 personality for a 2.6 release, its
  // system calls traced (Result::syscallTrace); so does every other ARM
  // program the device starts (sim/ArmEmulation.h).
  std::string upgrader;
  // For an upgrader that runs emulated: the emulator's -fault value ("sites"
  // to name each call's site in the trace, or the one call to fail); empty
  // for none. Only the upgrader and what it forks get it, not the programs
  // they start.
  std::string emulatorFault;

  // The release that `kernelVersion` names ("2.6.35.3-00227-geccd148"), or
  // "2.6.35.3" when it names none.
  std::string KernelRelease() const;

  // The feeder's device path after the defaults above, or empty for none.
  std::string FeederPath() const;
};

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_SCENARIO_H_
