// The one-shot upgrade run: marks the device as upgrading, starts the
// watchdog-feeding program, makes room on "/" (deleting disposable device
// files when it must), locates and verifies the container in the RAM disk,
// installs its three files into a fresh RAM disk, runs the validator
// and always ends through SyncAndReboot, whose code is the exit status
// (1 after a completed install, 0 on every failure).
//
// Nothing here checks whether a shell command did its work: the device's
// tools are trusted, and a half-done upgrade is recovered by the reboot that
// the hand-off triggers. Only the validator's status has an effect.
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upgradeFile/UpgradeFile.h"
#include "upgrader/RunnerTexts.h"
#include "upgrader/cleanup/CleanupQ7XXX.h"

extern char** environ;

namespace {

using vemo::upgrader::kRamDisk;
using vemo::upgrader::kRequiredFreeSpace;
using vemo::upgrader::kSuccessLine;
using vemo::upgrader::kUpgradeStartedMarker;
using vemo::upgrader::kValidationFailedLine;
using vemo::upgrader::kWaitMarker;

const char kContainerPrefix[] = "ud";
const char kValidatorPath[] = "/tmp/fs-validator";
const char kKernelImagePath[] = "/tmp/kernel_image";
const char kDatabasePath[] = "/tmp/filesystem.db";

// Length of the watchdog argument's directory part that the kill pattern
// drops: the device starts the feeder from a five-character directory such
// as "/tmp/", so what is left is the name the feeder runs under.
const std::string::size_type kKillPatternSkip = 5;

// pkill reads its pattern as an extended regular expression. The pattern
// comes from the command line, and as root an unescaped "." would kill every
// process of the device, so every metacharacter is made literal.
std::string LiteralPattern(const std::string& text) {
  static const char kMeta[] = "\\.[]()*+?{}|^$";
  std::string pattern;
  for (char c : text) {
    if (std::strchr(kMeta, c) != nullptr) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// Runs pkill directly, not through a shell, so that no character of the
// pattern is ever shell text. "--" keeps a pattern that begins with "-" from
// being read as an option.
void KillByPattern(const std::string& pattern) {
  const char* argv[] = {"pkill", "-9", "--", pattern.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "pkill", nullptr, nullptr,
                   const_cast<char* const*>(argv), environ) != 0) {
    return;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The feeder runs alongside the rest of the run until the hand-off kills it;
// it is never waited for, and a failed start is not looked at.
void StartFeeder(const std::string& path) {
  if (path.empty()) return;
  const char* argv[] = {path.c_str(), nullptr};
  pid_t pid = 0;
  posix_spawn(&pid, path.c_str(), nullptr, nullptr,
              const_cast<char* const*>(argv), environ);
}

// The whole entry name is used: a path cut to a fixed buffer could name a
// different file, or none. The doubled slash is kept; it names the same file.
bool LocateContainer(std::string* path) {
  DIR* dir = opendir(kRamDisk);
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, kContainerPrefix,
                     sizeof(kContainerPrefix) - 1) == 0) {
      *path = std::string(kRamDisk) + "/" + entry->d_name;
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// What the failure log line reports for a validator status from system():
// the exit status, 128 plus the signal number for a validator ended by a
// signal (as a shell reports it), -1 when no shell could be run at all.
int ValidatorCode(int status) {
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Runs one fixed command line through the system shell and returns its wait
// status. Each line is exactly its text: nothing before or after it.
int RunCommand(const std::string& command) {
  return std::system(command.c_str());
}

// The single end of every run: flush, kill and delete the feeder, and start
// the device's watchdog command, after which the hardware watchdog reboots
// the device. Returns `code` unchanged.
int SyncAndReboot(const std::string& watchdog, int code) {
  sync();
  // An argument of five characters or fewer leaves no name to kill by.
  if (watchdog.size() > kKillPatternSkip) {
    KillByPattern(LiteralPattern(watchdog.substr(kKillPatternSkip)));
  }
  unlink(watchdog.c_str());
  std::system("watchdog /dev/watchdog -T 5");
  return code;
}

// The tag of the run's log lines. glibc tags a message with the program's
// name when the log was never opened, other C libraries send no tag at all;
// naming it the way glibc does gives the same lines on every device.
const char* ProgramName(int argc, char** argv) {
  if (argc <= 0 || argv[0] == nullptr) return "";
  const char* slash = std::strrchr(argv[0], '/');
  return slash != nullptr ? slash + 1 : argv[0];
}

}  // namespace

int main(int argc, char** argv) {
  openlog(ProgramName(argc, argv), 0, LOG_USER);
  syslog(LOG_ERR, "Upg: V0.0.1: Beginning upgrade\n");
  if (argc <= 1) {
    syslog(LOG_ERR, "%s: No watchdog provided\n", argc > 0 ? argv[0] : "");
    return SyncAndReboot(std::string(), 0);
  }
  const std::string watchdog = argv[1];

  RunCommand(std::string("touch ") + kUpgradeStartedMarker);
  RunCommand(std::string("touch ") + kWaitMarker);
  sleep(1);
  sync();
  RunCommand("pkill -SIGINT service-manager");

  StartFeeder(watchdog);

  // Room on "/" for the extracted files comes before the container is
  // looked for. The plan lives until main returns, past the hand-off on every
  // later path. A free space that cannot be measured is not a reason to stop:
  // the run goes on without a cleanup.
  vemo::upgrader::cleanup::CleanupQ7XXX cleanup(kRequiredFreeSpace);
  bool need = false;
  if (cleanup.RequireCleanup(need) && need) {
    syslog(LOG_DEBUG, "Running cleanup to allow for upgrade\n");
    bool done = false;
    if (!cleanup.PerformCleanup(done) || !done) {
      // The container stays as it is; what the cleanup deleted stays deleted.
      syslog(LOG_ERR, "Unable to sufficiently cleanup the OS\n");
      return SyncAndReboot(watchdog, 0);
    }
  }

  std::string containerPath;
  if (!LocateContainer(&containerPath)) {
    syslog(LOG_ERR, "Unable to locate upgrade file\n");
    return SyncAndReboot(watchdog, 0);
  }

  vemo::upgradeFile::UpgradeFile reader(containerPath);
  if (!reader.ParseFile()) {
    syslog(LOG_ERR, "Unable to parse file: %s\n",
           reader.ErrorMessage().c_str());
    return SyncAndReboot(watchdog, 0);
  }
  if (!reader.ExtractFile(2, kValidatorPath) ||
      !reader.ExtractFile(3, kKernelImagePath) ||
      !reader.ExtractFile(4, kDatabasePath)) {
    syslog(LOG_DEBUG, "Unable to extract files: %s\n",
           reader.ErrorMessage().c_str());
    return SyncAndReboot(watchdog, 0);
  }

  unlink(containerPath.c_str());
  sync();
  RunCommand("umount /tmp/ramdisk/");
  RunCommand("mount -t tmpfs -o size=45M /tmp/ramdisk/");
  RunCommand("mv /tmp/fs-validator /tmp/ramdisk/fs-validator");
  RunCommand("mv /tmp/kernel_image /tmp/ramdisk/kernel_image");
  RunCommand("mv /tmp/filesystem.db /tmp/ramdisk/filesystem.db");
  sync();
  const int validatorStatus = RunCommand(
      "/tmp/ramdisk/fs-validator /tmp/ramdisk/kernel_image "
      "/tmp/ramdisk/filesystem.db");
  if (validatorStatus == 0) {
    RunCommand(std::string("rm ") + kUpgradeStartedMarker);
    syslog(LOG_DEBUG, "%s", kSuccessLine);
  } else {
    // A failed validation is not reported as a success; the marker stays so
    // the device knows the upgrade did not finish.
    syslog(LOG_ERR, "%s%d\n", kValidationFailedLine,
           ValidatorCode(validatorStatus));
  }
  return SyncAndReboot(watchdog, 1);
}
