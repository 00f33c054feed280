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
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/FdIo.h"
#include "base/LogSafe.h"
#include "base/TerminatingSignals.h"
#include "upgradeFile/ProgressSink.h"
#include "upgradeFile/UpgradeFile.h"
#ifdef VEMO_TRUSTED_KEYS_BUILD
#include "upgradeFile/ContainerDigest.h"
#include "upgradeFile/SignatureCheck.h"
#include "upgrader/TrustedKeys.h"
#endif
#include "upgrader/InstallFiles.h"
#include "upgrader/RunnerTexts.h"
#include "upgrader/cleanup/CleanupQ7XXX.h"
#include "upgrader/utils/ChildProcess.h"

namespace {

using vemo::base::LogSafe;
using vemo::base::TerminatingSignals;
using vemo::upgrader::InstallFiles;
using vemo::upgrader::kCleanupFailedLine;
using vemo::upgrader::kDatabasePath;
using vemo::upgrader::kKernelImagePath;
using vemo::upgrader::kRamDisk;
using vemo::upgrader::kRequiredFreeSpace;
using vemo::upgrader::kSuccessLine;
using vemo::upgrader::kUpgradeStartedMarker;
using vemo::upgrader::kValidationFailedLine;
using vemo::upgrader::kValidatorPath;
using vemo::upgrader::kWaitMarker;
using vemo::upgrader::utils::KillAndReap;
using vemo::upgrader::utils::RunChild;
using vemo::upgrader::utils::RunShellCommand;
using vemo::upgrader::utils::StartChild;

const char kContainerPrefix[] = "ud";
// Mounts the new RAM disk, with the RAM disk's path after it.
const char kRamDiskMount[] = "mount -t tmpfs -o size=45M,mode=0755 ";

// Length of the watchdog argument's directory part that the kill pattern
// drops: the device starts the feeder from a five-character directory such
// as "/tmp/", so what is left is the name the feeder runs under.
const std::string::size_type kKillPatternSkip = 5;

// The feeder the run started, killed by the hand-off; -1 for none.
pid_t feederPid = -1;

// The first interrupting signal that arrived, or 0. The handler
// only records it: the run looks at it between its steps and while it waits
// for a child, and nothing else happens inside a signal handler.
volatile std::sig_atomic_t interruptSignal = 0;

void NoteInterrupt(int sig) {
  if (interruptSignal == 0) interruptSignal = sig;
}

// No SA_RESTART: a wait in progress ends, and the run notices at once.
// Only SIGKILL (and the faults) can still end the run without the hand-off;
// the feeder then dies with the runner.
void InstallSignalHandlers() {
  // A reader of standard output that went away must not end the run
  // before the hand-off; the failed write is simply lost.
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action = {};
  action.sa_handler = NoteInterrupt;
  sigemptyset(&action.sa_mask);
  const sigset_t caught = TerminatingSignals();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&caught, sig) == 1) sigaction(sig, &action, nullptr);
  }
}

// Timers and a signal mask survive exec: an alarm the parent set would end
// the run at a moment of its choosing, and a blocked signal would not reach
// the handlers at all. Called once the handlers are in place, so a signal
// that was pending behind the mask is noted, not fatal.
void ClearInheritedTimersAndMask() {
  alarm(0);
  const struct itimerval off = {};
  for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
    setitimer(timer, &off, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A descriptor 0, 1 or 2 left closed by whoever started the run would be
// taken by the next file the run opens: the system log's socket would
// become standard output, and the progress lines would go into the log.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // The lowest free descriptor, which is `fd`: those below are open.
      vemo::base::Open("/dev/null", O_RDWR);
    }
  }
}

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

// The name the kernel knows this process by, as pkill matches it.
std::string OwnProcessName() {
  std::FILE* file;
  do {
    file = std::fopen("/proc/self/comm", "re");
  } while (file == nullptr && errno == EINTR);
  if (file == nullptr) return std::string();
  char name[64] = {};
  const bool read = std::fgets(name, sizeof(name), file) != nullptr;
  std::fclose(file);
  if (!read) return std::string();
  std::string text = name;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A feeder that forked under its own name is found by that exact name.
// pkill runs without a shell, so no character of the name is ever shell
// text, and "--" keeps a name that begins with "-" from being an option. A
// name that is the runner's own is left alone: the runner must live on to
// start the watchdog command.
void KillByExactName(const std::string& name) {
  if (name == OwnProcessName()) return;
  RunChild("pkill", {"pkill", "-9", "-x", "--", LiteralPattern(name)});
}

// The feeder runs alongside the rest of the run until the hand-off kills
// it. It dies with the runner, so a runner that is itself killed cannot
// leave it feeding the hardware watchdog. A failed start is not looked at.
void StartFeeder(const std::string& path) {
  if (path.empty()) return;
  feederPid = StartChild(path, {path}, true);
}

// Whether an entry of the RAM disk may be taken as the container. The
// device's RAM disk is mounted with the default mode 1777, so anyone may put
// an entry there: only one that root owns, that no one else can write and
// that has no second name is root's own. A link is owned by whoever made it
// and reads as writable by all, so it never passes; what else passes (a
// FIFO of root's, say) is refused by the reader as before.
bool RootsOwn(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_nlink == 1;
}

// The whole entry name is used: a path cut to a fixed buffer could name a
// different file, or none. The doubled slash is kept; it names the same file.
// An entry that is not root's own is skipped and logged, so a planted one
// neither gets installed nor hides the real container behind it.
bool LocateContainer(std::string* path) {
  DIR* dir;
  do {
    dir = opendir(kRamDisk);
  } while (dir == nullptr && errno == EINTR);
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, kContainerPrefix,
                     sizeof(kContainerPrefix) - 1) == 0) {
      const std::string candidate = std::string(kRamDisk) + "/" + entry->d_name;
      if (!RootsOwn(candidate)) {
        syslog(LOG_ERR, "Skipping upgrade file not owned by root alone: %s\n",
               LogSafe(candidate).c_str());
        continue;
      }
      *path = candidate;
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

constexpr vemo::upgrader::InstallFiles kInstallFiles(kValidatorPath,
                                                     kKernelImagePath,
                                                     kDatabasePath);

// What the failure log line reports for a validator's wait status: the exit
// status, 128 plus the signal number for a validator ended by a signal (as
// a shell reports it), -1 when no shell could be run at all.
int ValidatorCode(int status) {
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Runs one fixed command line through the system shell and returns its wait
// status. Each line is exactly its text: nothing before or after it. An
// interruption ends the wait and the command.
int RunCommand(const std::string& command) {
  return RunShellCommand(command, &interruptSignal);
}

// Whether the run was interrupted. Checked between steps.
bool Interrupted() { return interruptSignal != 0; }

// The start-up wait, cut short by an interruption.
void Pause(int seconds) {
  struct timespec left = {seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR && !Interrupted()) {
  }
}

const char kWatchdogCommand[] = "watchdog /dev/watchdog -T 5";

// The watchdog argument as main got it: the hand-off without memory below
// has no string of its own to take it from.
const char* watchdogArgument = nullptr;

// The watchdog command in place of the runner: the run ends here anyway,
// and the command is what reboots the device. Returns only if even that
// exec failed.
void BecomeWatchdogCommand() {
  vemo::upgrader::utils::ResetSignals();
  execl("/bin/sh", "sh", "-c", kWatchdogCommand, static_cast<char*>(nullptr));
}

// The command is the one step no end of a run may lose. When not even one
// process can be started for it (every fork refused, or the shell's exec
// failed in the child), the runner becomes the command; its exit status is
// then the command's. A wait that fails is made again a few times, so that
// the runner does not end while the command has yet to run.
void RunWatchdogCommand() {
  const pid_t pid =
      StartChild("/bin/sh", {"sh", "-c", kWatchdogCommand}, false);
  if (pid < 0) {
    BecomeWatchdogCommand();
    return;
  }
  int status = 0;
  for (int tries = 0;
       tries < 5 && !vemo::upgrader::utils::WaitForChild(pid, &status);
       ++tries) {
  }
}

// The single end of every run: flush, kill and delete the feeder, and start
// the device's watchdog command, after which the hardware watchdog reboots
// the device. Returns `code` unchanged. Nothing interrupts it.
int SyncAndReboot(const std::string& watchdog, int code) {
  sync();
  if (feederPid > 0) {
    // The feeder was started in a group of its own: whatever it started
    // and did not move out of the group goes with it, whatever its name.
    KillAndReap(feederPid);
    feederPid = -1;
  }
  // An argument of five characters or fewer leaves no name to kill by.
  if (watchdog.size() > kKillPatternSkip) {
    KillByExactName(watchdog.substr(kKillPatternSkip));
  }
  unlink(watchdog.c_str());
  RunWatchdogCommand();
  return code;
}

// Memory that cannot be had (operator new has no exceptions to throw here)
// would abort the run without a hand-off. It ends the run where it stands
// instead, through what of the hand-off needs no memory: the feeder's group
// killed and reaped (KillAndReap allocates nothing), its file deleted, and
// the runner replaced by the watchdog command. The kill by name needs a
// pkill started, so it is left out.
void HandOffWithoutMemory() {
  sync();
  if (feederPid > 0) KillAndReap(feederPid);
  if (watchdogArgument != nullptr) unlink(watchdogArgument);
  BecomeWatchdogCommand();
  _exit(0);
}

// The end of an interrupted run: as any failure, through the hand-off.
int EndInterrupted(const std::string& watchdog) {
  syslog(LOG_ERR, "Upgrade interrupted by signal %d\n",
         static_cast<int>(interruptSignal));
  return SyncAndReboot(watchdog, 0);
}

// The tag of the run's log lines. glibc tags a message with the program's
// name when the log was never opened, other C libraries send no tag at all;
// naming it the way glibc does gives the same lines on every device. The
// name is escaped as the texts are, and kept in static storage, since
// openlog keeps the pointer, not the text; a tag is short, and what does
// not fit is cut.
char logTag[256];

const char* LogTag(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr) {
    const char* slash = std::strrchr(argv[0], '/');
    std::snprintf(logTag, sizeof(logTag), "%s",
                  LogSafe(slash != nullptr ? slash + 1 : argv[0]).c_str());
  }
  return logTag;
}

#ifdef VEMO_DEVICE_BUILD
// The device is a device build's only home.
bool RefusedOnHost() { return false; }
#else
// A host build exists to be run by the device simulator. Run by hand on a
// workstation as root it would remount, delete and kill there for real, so
// before anything else it looks for the mark the simulator puts in the
// environment of the device's programs, and says alone why it stops.
bool RefusedOnHost() {
  const char* entry = vemo::upgrader::kSimulatedDeviceEntry;
  const char* equals = std::strchr(entry, '=');
  const std::string name(entry, equals);
  const char* value = std::getenv(name.c_str());
  if (value != nullptr && std::strcmp(value, equals + 1) == 0) return false;
  const char* refusal = vemo::upgrader::kHostBuildRefusal;
  vemo::base::WriteAll(2, refusal, std::strlen(refusal));
  return true;
}
#endif

// Before anything can go wrong: the standard descriptors, the end for want
// of memory, the signals and the log, then the start line.
void StartUp(int argc, char** argv) {
  OpenStandardDescriptors();
  std::set_new_handler(HandOffWithoutMemory);
  InstallSignalHandlers();
  ClearInheritedTimersAndMask();
  openlog(LogTag(argc, argv), 0, LOG_USER);
  syslog(LOG_ERR, "Upg: V0.0.1: Beginning upgrade\n");
}

// How a step left the run: going on, or ended by a failure it has logged,
// or by an interruption.
enum class Outcome { kGoOn, kFailed, kInterrupted };

// The end of a run that a step stopped.
int EndEarly(const std::string& watchdog, Outcome outcome) {
  if (outcome == Outcome::kInterrupted) return EndInterrupted(watchdog);
  return SyncAndReboot(watchdog, 0);
}

Outcome GoOnUnlessInterrupted() {
  return Interrupted() ? Outcome::kInterrupted : Outcome::kGoOn;
}

// The device is told it is upgrading: the markers first, then, after a
// second and a flush, the service manager.
Outcome MarkUpgrading() {
  RunCommand(std::string("touch ") + kUpgradeStartedMarker);
  RunCommand(std::string("touch ") + kWaitMarker);
  if (Interrupted()) return Outcome::kInterrupted;
  Pause(1);
  sync();
  RunCommand("pkill -SIGINT service-manager");
  return GoOnUnlessInterrupted();
}

// Room on "/" for the extracted files comes before the container is looked
// for. A free space that cannot be measured is not a reason to stop: the run
// goes on without a cleanup. When the cleanup cannot make room, the
// container stays as it is; what the cleanup deleted stays deleted.
Outcome MakeRoom(vemo::upgrader::cleanup::CleanupQ7XXX* cleanup) {
  bool need = false;
  if (cleanup->RequireCleanup(need) && need) {
    syslog(LOG_DEBUG, "Running cleanup to allow for upgrade\n");
    bool done = false;
    if (!cleanup->PerformCleanup(done) || !done) {
      if (Interrupted()) return Outcome::kInterrupted;
      syslog(LOG_ERR, "%s", kCleanupFailedLine);
      return Outcome::kFailed;
    }
  }
  return GoOnUnlessInterrupted();
}

#ifdef VEMO_TRUSTED_KEYS_BUILD
// What the run of a build with keys goes by until the three files are
// committed. The run keeps it until it returns, past the hand-off.
struct Extraction {
  vemo::upgradeFile::ContainerDigest signedDigest;
  vemo::upgradeFile::SignatureCheck signature{vemo::upgrader::kTrustedKeys,
                                              vemo::upgrader::kTrustedKeyCount};
  std::string commitError;
};

// What a run killed before its signature check left under the temporary
// names goes first: it is nobody's, and it takes room the cleanup would
// otherwise free from the logs.
void RemoveLeftovers() { kInstallFiles.RemoveTemporaries(); }

Outcome RemoveWrittenAnd(const vemo::upgradeFile::UpgradeFile& reader,
                         Outcome outcome) {
  InstallFiles::RemoveWritten(reader);
  return outcome;
}

// A build with keys installs only what a trusted key signed, and reads the
// container once, through one descriptor: the three files are written while
// the same bytes feed MD5 and the digest of the signed bytes, and the
// trailer follows from the same descriptor. No byte is read twice, so a
// container changed during the run cannot be installed, whatever MD5
// allows. Until the signature holds, what was written is removed on every
// failure.
Outcome ExtractFiles(vemo::upgradeFile::UpgradeFile* reader,
                     Extraction* extraction) {
  const bool parsed =
      kInstallFiles.ParseWriting(reader, &extraction->signedDigest);
  if (Interrupted()) return RemoveWrittenAnd(*reader, Outcome::kInterrupted);
  if (!parsed) {
    InstallFiles::RemoveWritten(*reader);
    if (reader->ExtractionFailed()) {
      syslog(LOG_DEBUG, "Unable to extract files: %s\n",
             LogSafe(reader->ErrorMessage()).c_str());
    } else {
      syslog(LOG_ERR, "Unable to parse file: %s\n",
             LogSafe(reader->ErrorMessage()).c_str());
    }
    return Outcome::kFailed;
  }
  vemo::upgradeFile::SignatureCheck& signature = extraction->signature;
  signature.RequireProduct(vemo::upgrader::kTrustedProduct);
  signature.RequireSecurityVersion(vemo::upgrader::kMinSecurityVersion);
  vemo::upgradeFile::ContainerDigest& digest = extraction->signedDigest;
  if (!signature.Check(digest.Following(), digest.FollowingSize(),
                       reader->SignedSize(), digest.Finish())) {
    InstallFiles::RemoveWritten(*reader);
    syslog(LOG_ERR, "Unable to verify signature: %s\n",
           LogSafe(signature.Reason()).c_str());
    return Outcome::kFailed;
  }
  if (!reader->ExtractedWhileParsing()) {
    InstallFiles::RemoveWritten(*reader);
    syslog(LOG_DEBUG, "Unable to extract files: %s\n",
           LogSafe(reader->ErrorMessage()).c_str());
    return Outcome::kFailed;
  }
  if (Interrupted()) return RemoveWrittenAnd(*reader, Outcome::kInterrupted);
  if (!kInstallFiles.Commit(&extraction->commitError)) {
    syslog(LOG_DEBUG, "Unable to extract files: %s\n",
           LogSafe(extraction->commitError).c_str());
    return Outcome::kFailed;
  }
  return Outcome::kGoOn;
}
#else
// A build without keys keeps nothing beside the reader.
struct Extraction {};

void RemoveLeftovers() {}

// The parse verifies the whole container; the three files are then copied
// out of it.
Outcome ExtractFiles(vemo::upgradeFile::UpgradeFile* reader, Extraction*) {
  const bool parsed = reader->ParseFile();
  if (Interrupted()) return Outcome::kInterrupted;
  if (!parsed) {
    syslog(LOG_ERR, "Unable to parse file: %s\n",
           LogSafe(reader->ErrorMessage()).c_str());
    return Outcome::kFailed;
  }
  const bool extracted = kInstallFiles.Extract(reader);
  if (Interrupted()) return Outcome::kInterrupted;
  if (!extracted) {
    syslog(LOG_DEBUG, "Unable to extract files: %s\n",
           LogSafe(reader->ErrorMessage()).c_str());
    return Outcome::kFailed;
  }
  return Outcome::kGoOn;
}
#endif

// Where `path`, one of the three files, lies once moved into the RAM disk.
std::string InRamDisk(const char* path) {
  return std::string(kRamDisk) + (std::strrchr(path, '/') + 1);
}

// The container goes, and the three files move into a fresh RAM disk. It
// is root's alone from the moment it is mounted: with the default mode
// 1777, anyone could put a directory named like one of the three files
// there before they are moved in, and have the validator moved into it and
// replaced.
Outcome MoveIntoRamDisk(const std::string& containerPath) {
  unlink(containerPath.c_str());
  sync();
  RunCommand(std::string("umount ") + kRamDisk);
  if (Interrupted()) return Outcome::kInterrupted;
  RunCommand(std::string(kRamDiskMount) + kRamDisk);
  if (Interrupted()) return Outcome::kInterrupted;
  for (const char* path : {kValidatorPath, kKernelImagePath, kDatabasePath}) {
    RunCommand(std::string("mv ") + path + " " + InRamDisk(path));
    if (Interrupted()) return Outcome::kInterrupted;
  }
  sync();
  return Outcome::kGoOn;
}

// The validator decides; either way the run has installed, and ends so.
int Validate(const std::string& watchdog) {
  const int validatorStatus =
      RunCommand(InRamDisk(kValidatorPath) + " " + InRamDisk(kKernelImagePath) +
                 " " + InRamDisk(kDatabasePath));
  if (validatorStatus == 0) {
    // The validator passed: what is installed stands, and a signal from
    // here on no longer changes how the run ends.
    RunShellCommand(std::string("rm ") + kUpgradeStartedMarker);
    syslog(LOG_DEBUG, "%s", kSuccessLine);
    return SyncAndReboot(watchdog, 1);
  }
  if (Interrupted()) return EndInterrupted(watchdog);
  // A failed validation is not reported as a success; the marker stays so
  // the device knows the upgrade did not finish.
  syslog(LOG_ERR, "%s%d\n", kValidationFailedLine,
         ValidatorCode(validatorStatus));
  return SyncAndReboot(watchdog, 1);
}

}  // namespace

// The steps of the run in their order. What a step made (the cleanup plan,
// the reader, the extraction) lives here until main returns, past the
// hand-off on every path.
int main(int argc, char** argv) {
  if (RefusedOnHost()) return 2;
  StartUp(argc, argv);
  if (argc <= 1) {
    syslog(LOG_ERR, "%s: No watchdog provided\n",
           LogSafe(argc > 0 ? argv[0] : "").c_str());
    return SyncAndReboot(std::string(), 0);
  }
  watchdogArgument = argv[1];
  const std::string watchdog = argv[1];

  Outcome outcome = MarkUpgrading();
  if (outcome != Outcome::kGoOn) return EndEarly(watchdog, outcome);
  StartFeeder(watchdog);
  RemoveLeftovers();
  vemo::upgrader::cleanup::CleanupQ7XXX cleanup(kRequiredFreeSpace,
                                                &interruptSignal);
  outcome = MakeRoom(&cleanup);
  if (outcome != Outcome::kGoOn) return EndEarly(watchdog, outcome);

  std::string containerPath;
  if (!LocateContainer(&containerPath)) {
    syslog(LOG_ERR, "Unable to locate upgrade file\n");
    return SyncAndReboot(watchdog, 0);
  }

  vemo::upgradeFile::UpgradeFile reader(containerPath);
  // The device's progress lines, on standard output as every release has
  // printed them.
  reader.SetProgressSink(vemo::upgradeFile::ProgressToStandardOutput);
  Extraction extraction;
  outcome = ExtractFiles(&reader, &extraction);
  if (outcome != Outcome::kGoOn) return EndEarly(watchdog, outcome);
  outcome = MoveIntoRamDisk(containerPath);
  if (outcome != Outcome::kGoOn) return EndEarly(watchdog, outcome);
  return Validate(watchdog);
}
