// Tests of the simulated device itself: that each piece a test relies on
// really works inside it. Callbacks report through their standard output
// and exit status, since they run in another process.
#include "sim/Simulator.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/FdIo.h"
#include "sim/HostTree.h"
#include "testing/ScratchDir.h"
#include "testing/SimTesting.h"
#include "testing/TestFiles.h"

// POSIX has programs declare this themselves. The spawn calls below pass it on, so that children
// get the callback's environment.
extern char** environ;

namespace vemo {
namespace sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { VEMO_REQUIRE_SIMULATOR(); }

  Result RunOk(const Scenario& scenario, const std::function<int()>& fn) {
    Result result;
    std::string error;
    EXPECT_TRUE(RunFunction(test::OnThisBuild(scenario), fn, &result, &error))
        << error;
    return result;
  }
};

// Counts f_bavail, the blocks open to a writer other than root, and not f_bfree, which includes
// any reserve. A failed statvfs gives 0.
unsigned long long FreeOnRoot() {
  struct statvfs vfs;
  if (statvfs("/", &vfs) != 0) return 0;
  return static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_bsize;
}

// Starts `path` with no arguments, as the run starts the feeder.
pid_t Spawn(const char* path) {
  const char* argv[] = {path, nullptr};
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno; whatever it is becomes -1, so
  // callers only test the sign. Nothing here waits for the child: it may outlive the callback,
  // which the feeder tests rely on.
  if (posix_spawn(&pid, path, nullptr, nullptr, const_cast<char* const*>(argv),
                  environ) != 0) {
    return -1;
  }
  return pid;
}

// Unlike Spawn, looks argv[0] up in PATH and waits for the child. It returns the raw wait status,
// which callers must take apart with WEXITSTATUS, or -1 when nothing was started.
int SpawnAndWait(const char* const* argv) {
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr,
                   const_cast<char* const*>(argv), environ) != 0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Runs the program at `path` under the name argv[0], and waits for it.
int SpawnAndWaitAt(const char* path, const char* const* argv) {
  pid_t pid = -1;
  if (posix_spawn(&pid, path, nullptr, nullptr, const_cast<char* const*>(argv),
                  environ) != 0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// 26214400 is 25 MiB, or 6400 blocks of 4096 bytes. The cases one block below and above it would
// show any rounding, and 0 asks for a root with no room left. The figure is checked both as a
// program inside sees it and as the result records it.
TEST_F(SimulatorTest, FreeSpaceOnRootIsExactlyWhatWasAsked) {
  for (unsigned long long free :
       {26214400ull, 26214400ull - 4096, 26214400ull + 4096, 0ull}) {
    SCOPED_TRACE(free);
    Scenario scenario;
    scenario.rootSize = 40u << 20;
    scenario.freeBytes = free;
    Result result = RunOk(scenario, [] {
      std::printf("%llu\n", FreeOnRoot());
      return 0;
    });
    EXPECT_EQ(result.out, std::to_string(free) + "\n");
    EXPECT_EQ(result.rootFreeBefore, free);
  }
}

TEST_F(SimulatorTest, FreeSpaceThatCannotBeMadeIsAnError) {
  struct Case {
    unsigned long long free;
    const char* says;
  };
  const Case cases[] = {
      {26214400 + 1, "multiple of 4096"},
      {64ull << 20, "only"},  // more than a 40 MiB root can have free
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    Scenario scenario;
    scenario.rootSize = 40u << 20;
    scenario.freeBytes = c.free;
    Result result;
    result.exitStatus = 99;
    std::string error;
    EXPECT_FALSE(RunFunction(
        test::OnThisBuild(scenario), [] { return 0; }, &result, &error));
    EXPECT_THAT(error, HasSubstr(c.says));
    EXPECT_EQ(result.exitStatus, 99);  // untouched
  }
}

// A syslog value is the facility times 8 plus the priority. LOG_LOCAL0 | LOG_INFO is 128 + 6 =
// 134, which splits into facility 16 and priority 6. The first two calls name no facility and get
// the default. A newline is kept where the caller wrote one and not added where it did not.
TEST_F(SimulatorTest, SyslogKeepsPriorityFacilityAndText) {
  Result result = RunOk(Scenario(), [] {
    syslog(3, "error line %d\n", 1);
    syslog(7, "debug line\n");
    syslog(LOG_LOCAL0 | LOG_INFO, "no newline");
    return 0;
  });
  ASSERT_EQ(result.syslog.size(), 3u);
  EXPECT_EQ(result.syslog[0].facility, 1);  // LOG_USER, the default
  EXPECT_EQ(result.syslog[0].priority, 3);
  EXPECT_EQ(result.syslog[0].text, "error line 1\n");
  EXPECT_EQ(result.syslog[1].priority, 7);
  EXPECT_EQ(result.syslog[1].text, "debug line\n");
  EXPECT_EQ(result.syslog[2].facility, 16);
  EXPECT_EQ(result.syslog[2].priority, 6);
  EXPECT_EQ(result.syslog[2].text, "no newline");
  EXPECT_THAT(
      result.SyslogTexts(),
      ElementsAre("3 error line 1\n", "7 debug line\n", "6 no newline"));
}

TEST_F(SimulatorTest, RamDiskRemountsByMountPointToFortyFiveMebibytes) {
  Scenario scenario;
  // Starts at 8 MiB so that the 45 MiB found at the end can only come from the remount.
  scenario.ramDiskSize = 8u << 20;
  scenario.files.push_back(File("/tmp/ramdisk/old", "gone after remount"));
  Result result = RunOk(scenario, [] {
    // The status of umount is dropped. The single mount and the vanished file checked below show
    // that it worked.
    std::system("umount /tmp/ramdisk/");
    // Names only the mount point and no source, a form that the mount program inside the device
    // has to accept.
    return std::system("mount -t tmpfs -o size=45M /tmp/ramdisk/");
  });
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  ASSERT_EQ(result.ramDiskMounts.size(), 1u);
  EXPECT_EQ(result.ramDiskMounts[0].fstype, "tmpfs");
  EXPECT_EQ(result.ramDiskSize, 45ull << 20);
  // Nothing unlinked this file. It counts as deleted because the new tmpfs starts empty.
  EXPECT_TRUE(result.WasDeleted("/tmp/ramdisk/old"));
}

TEST_F(SimulatorTest, RamDiskKinds) {
  struct Case {
    Scenario::RamDisk kind;
    std::size_t mounts;
    bool exists;
  };
  // Tells apart a ramdisk with a file system of its own, a plain directory on the file system
  // around it, and no such path at all.
  const Case cases[] = {
      {Scenario::RamDisk::kTmpfs, 1, true},
      {Scenario::RamDisk::kDirectory, 0, true},
      {Scenario::RamDisk::kMissing, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Scenario scenario;
    scenario.ramDisk = c.kind;
    scenario.ramDiskSize = 2u << 20;
    Result result = RunOk(scenario, [] { return 0; });
    EXPECT_EQ(result.ramDiskMounts.size(), c.mounts);
    // The size asked for matters only when there is a mount; the other two kinds report 0 although
    // the scenario says 2 MiB.
    EXPECT_EQ(result.ramDiskSize, c.mounts ? 2u << 20 : 0u);
    EXPECT_EQ(result.After("/tmp/ramdisk") != nullptr, c.exists);
  }
}

TEST_F(SimulatorTest, EntriesAreListedInTheOrderReaddirReturnsThem) {
  Scenario scenario;
  // Planted in an order that is neither sorted nor the reverse of sorted, so a recorder that
  // sorted the names would differ from a directory listed in planting order or backwards.
  for (const char* name : {"udb", "uda", "udc"}) {
    scenario.files.push_back(File(std::string("/tmp/ramdisk/") + name, name));
  }
  Result result = RunOk(scenario, [] {
    DIR* dir = opendir("/tmp/ramdisk/");
    if (dir == nullptr) return 1;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') std::printf("%s\n", entry->d_name);
    }
    closedir(dir);
    return 0;
  });
  // No fixed order is expected, since that is up to the file system. The names the callback
  // printed are compared with the recorded ones, joined in the same form.
  std::string recorded;
  for (const std::string& name : result.ramDiskOrder) recorded += name + "\n";
  // Without this count, two empty lists would agree and the test would pass with nothing listed.
  EXPECT_EQ(result.ramDiskOrder.size(), 3u);
  EXPECT_EQ(result.out, recorded);
}

TEST_F(SimulatorTest, KernelVersionText) {
  struct Case {
    Scenario::ProcVersion kind;
    const char* expected;
  };
  // The callback prints a different sentence for each way the file can behave, so one comparison
  // of its output shows how far it got: open refused, open granted but read refused, or text read.
  const Case cases[] = {
      {Scenario::ProcVersion::kText, "read: Linux version 9.9.9-test (x)\n"},
      {Scenario::ProcVersion::kCannotRead, "opened; read failed\n"},
      {Scenario::ProcVersion::kCannotOpen, "open failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Scenario scenario;
    scenario.procVersion = c.kind;
    scenario.kernelVersion = "Linux version 9.9.9-test (x)\n";
    Result result = RunOk(scenario, [] {
      int fd = open("/proc/version", O_RDONLY);
      if (fd < 0) {
        std::printf("open failed\n");
        return 0;
      }
      char buffer[128];
      ssize_t n = read(fd, buffer, sizeof(buffer));
      close(fd);
      if (n <= 0) {
        std::printf("opened; read failed\n");
      } else {
        // read adds no terminating null, so the precision bounds what is printed. The newline at
        // the end comes from the planted text itself.
        std::printf("read: %.*s", static_cast<int>(n), buffer);
      }
      return 0;
    });
    EXPECT_EQ(result.out, c.expected);
  }
}

TEST_F(SimulatorTest, PlantedFilesKeepModeTimeLinksAndBinds) {
  Scenario scenario;
  PlantedFile old = File("/var/log/messages.3.gz", "old log", 0640);
  old.mtime = 1000000000;
  PlantedFile dir = Directory("/lib/modules/2.6.35.3", 0700);
  // The module listed after this directory is created inside it, which would normally move the
  // directory's time to now. The old time survives only if it is set once the contents are in
  // place.
  dir.mtime = 1200000000;
  PlantedFile pinned = File("/home/logs/log-00001.txt.gz", "pinned");
  // Bound over itself, the file becomes a mount point, and the kernel refuses to unlink a mount
  // point with EBUSY, even for root.
  pinned.readOnlyBind = true;
  scenario.files = {old,
                    dir,
                    File("/lib/modules/2.6.35.3/a.ko", "module"),
                    Symlink("/usr/lib/libqmi-glib.so.1", "libqmi.so.5"),
                    HardLink("/var/log/second-name", "/var/log/messages.3.gz"),
                    SizedFile("/usr/share/big", 100000),
                    pinned};
  Result result = RunOk(scenario, [] {
    // Cleared first so that the text printed below can only stem from unlink.
    errno = 0;
    int rc = unlink("/home/logs/log-00001.txt.gz");
    std::printf("unlink pinned: %d %s\n", rc, std::strerror(errno));
    return 0;
  });
  const TreeEntry* log = result.Before("/var/log/messages.3.gz");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->mode, 0640u);
  EXPECT_EQ(log->mtime, 1000000000);
  // Two names for one inode: the file itself and the hard link planted from /var/log/second-name.
  EXPECT_EQ(log->nlink, 2u);
  const TreeEntry* modules = result.Before("/lib/modules/2.6.35.3");
  ASSERT_NE(modules, nullptr);
  EXPECT_EQ(modules->mode, 0700u);
  EXPECT_EQ(modules->mtime, 1200000000);
  // The link's target is not planted, so this entry exists only if the tree records links
  // themselves and does not follow them.
  ASSERT_NE(result.Before("/usr/lib/libqmi-glib.so.1"), nullptr);
  EXPECT_EQ(result.Before("/usr/lib/libqmi-glib.so.1")->target, "libqmi.so.5");
  ASSERT_NE(result.Before("/usr/share/big"), nullptr);
  EXPECT_EQ(result.Before("/usr/share/big")->size, 100000u);
  EXPECT_EQ(result.out, "unlink pinned: -1 Device or resource busy\n");
  EXPECT_FALSE(result.WasDeleted("/home/logs/log-00001.txt.gz"));
}

TEST_F(SimulatorTest, FilesOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root on the host maps other ids";
  Scenario scenario;
  PlantedFile file = File("/tmp/kernel_image", "someone else's");
  file.uid = 1000;
  file.gid = 1000;
  scenario.files = {file};
  // Ownership is checked twice: the callback prints the ids a program inside gets from stat, and
  // the recorded tree is read below.
  Result result = RunOk(scenario, [] {
    struct stat st;
    if (stat("/tmp/kernel_image", &st) != 0) return 1;
    std::printf("%u:%u\n", st.st_uid, st.st_gid);
    return 0;
  });
  EXPECT_EQ(result.out, "1000:1000\n");
  ASSERT_NE(result.Before("/tmp/kernel_image"), nullptr);
  EXPECT_EQ(result.Before("/tmp/kernel_image")->uid, 1000u);
}

TEST_F(SimulatorTest, SmallTmpOfItsOwn) {
  Scenario scenario;
  scenario.tmpSize = 1u << 20;
  Result result = RunOk(scenario, [] {
    int fd = open("/tmp/filler", O_WRONLY | O_CREAT, 0644);
    static char block[65536];
    ssize_t n = 0;
    long long written = 0;
    while ((n = write(fd, block, sizeof(block))) > 0) written += n;
    std::printf("%lld %s\n", written, std::strerror(errno));
    close(fd);
    return 0;
  });
  EXPECT_EQ(result.out,
            std::to_string(1u << 20) + " No space left on device\n");
  // /tmp/ramdisk is still its own file system below the small /tmp.
  EXPECT_EQ(result.ramDiskMounts.size(), 1u);
}

// Waits until the service manager has recorded `count` interrupts: two sent
// back to back could merge into one pending signal.
bool WaitForInterrupts(std::size_t count) {
  // Sleeps a millisecond between tries, so it gives up after ten seconds or a little more and
  // returns false, which the caller turns into a failing exit status.
  for (int tries = 0; tries < 10000; ++tries) {
    std::FILE* record = std::fopen("/sim-rec/sigint", "r");
    std::size_t lines = 0;
    if (record != nullptr) {
      // Counts newlines and not bytes or reads, so a record that is only partly written does not
      // count yet. A file that is missing so far counts as no lines.
      for (int c; (c = std::fgetc(record)) != EOF;) lines += c == '\n';
      std::fclose(record);
    }
    if (lines >= count) return true;
    usleep(1000);
  }
  return false;
}

TEST_F(SimulatorTest, StandInsRecordWhatTheyAreAskedToDo) {
  Result result = RunOk(Scenario(), [] {
    std::system("watchdog /dev/watchdog -T 5");
    // A call without arguments must leave an empty entry in the list and not be dropped.
    std::system("watchdog");
    std::system("pkill -SIGINT service-manager");
    // The second interrupt may be sent only once the first is on record, or the two could count as
    // one.
    if (!WaitForInterrupts(1)) return 1;
    std::system("pkill -SIGINT service-manager");
    return 0;
  });
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_THAT(result.watchdogCalls, ElementsAre("/dev/watchdog -T 5", ""));
  // The callback returns without waiting for the second interrupt, and the result must include it
  // all the same.
  EXPECT_EQ(result.sigintCount, 2);
  EXPECT_TRUE(result.serviceManagerAlive);
  EXPECT_FALSE(result.feederStarted);
  EXPECT_THAT(result.stillRunning, IsEmpty());
}

// A shell that answers the watchdog command with a program of its own
// executes it under that name: the exec record counts such a run when a
// process the program started, or a child of the shell it started, makes
// it as its first program; not a grandchild of another's, nor a program
// that the shell's command executed in turn, as a validator would.
TEST_F(SimulatorTest, TheExecRecordCountsWatchdogRunsOfTheProgramOnly) {
  Result result = RunOk(Scenario(), [] {
    if (symlink("/bin/busybox", "/tmp/watchdog") != 0) return 2;
    // busybox's applet in the foreground, on a device node that is not
    // there: it fails at once, as the device's command needs only to run.
    const char* own[] = {"watchdog",        "-F",   "-T", "5",
                         "/nonexistent-wd", nullptr};
    const char* missing[] = {"watchdog", "missing", nullptr};
    // The shell forks for a command that is not its last.
    const char* shell[] = {
        "sh", "-c", "/tmp/watchdog -F -T 5 /nonexistent-sh; true", nullptr};
    // The shell's command executes in its place a program that then
    // executes the watchdog.
    const char* late[] = {
        "sh", "-c",
        "exec /bin/busybox env /tmp/watchdog -F -T 5 /nonexistent-late",
        nullptr};
    SpawnAndWaitAt("/bin/busybox", own);
    SpawnAndWaitAt("/nonexistent/watchdog", missing);
    SpawnAndWaitAt("/bin/sh", shell);
    SpawnAndWaitAt("/bin/sh", late);
    // A grandchild that is no shell's: what a daemon of the validator's
    // would be.
    const pid_t child = fork();
    if (child == 0) {
      const char* forged[] = {"watchdog", "-F", "forged", nullptr};
      _exit(SpawnAndWaitAt("/bin/busybox", forged) < 0 ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return 0;
  });
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.execRecordWhy, "");
  EXPECT_THAT(result.watchdogCalls, ElementsAre("-F -T 5 /nonexistent-wd",
                                                "-F -T 5 /nonexistent-sh"));
  EXPECT_THAT(
      result.refusedWatchdogCalls,
      ElementsAre(
          "\"watchdog -F -T 5 /nonexistent-late\": not run by the runner",
          "\"watchdog -F forged\": not run by the runner"));
  std::vector<std::string> seen;
  for (const ExecCall& call : result.execs) {
    seen.push_back(call.startedBy + " " + call.path + " " + call.program + " " +
                   call.from);
  }
  EXPECT_THAT(seen,
              ElementsAre("runner /bin/busybox /bin/busybox stand-in",
                          "runner /nonexistent/watchdog  ",
                          "runner /bin/sh /bin/sh stand-in",
                          "runner's shell /tmp/watchdog /bin/busybox stand-in",
                          "runner /bin/sh /bin/sh stand-in",
                          "runner /bin/busybox /bin/busybox stand-in",
                          "runner /tmp/watchdog /bin/busybox stand-in",
                          "other /bin/busybox /bin/busybox stand-in"));
}

TEST_F(SimulatorTest, PkillMatchesNamesAsRegularExpressions) {
  // The feeder runs under the name its path ends in. Escaped, the pattern
  // kills it alone; unescaped, "." matches the service manager's name too.
  struct Case {
    const char* pattern;
    bool serviceManagerAlive;
  };
  // Both process names are 15 characters long, the most the kernel keeps of a name, so neither is
  // cut short before pkill compares it.
  const Case cases[] = {{"s\\.rvice-manager", true},
                        {"s.rvice-manager", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Scenario scenario;
    // The second argument is the feeder's path, so the program spawned from it below is the one
    // reported as the feeder.
    scenario.argv = {"upgrader", "/tmp/s.rvice-manager"};
    const char* pattern = c.pattern;
    Result result = RunOk(scenario, [pattern] {
      if (Spawn("/tmp/s.rvice-manager") < 0) return 2;
      // Passed without a shell, so the backslash reaches pkill as written. The "--" ends the
      // options, whatever the pattern begins with.
      const char* argv[] = {"pkill", "-9", "--", pattern, nullptr};
      // pkill exits with 0 only when a process matched. A pkill that could not be started gives
      // -1, which WEXITSTATUS turns into 255, so that fails the check too.
      return WEXITSTATUS(SpawnAndWait(argv));
    });
    EXPECT_EQ(result.exitStatus, 0) << result.err;  // pkill matched
    EXPECT_TRUE(result.feederStarted);
    EXPECT_FALSE(result.feederAlive);
    EXPECT_EQ(result.serviceManagerAlive, c.serviceManagerAlive);
  }
}

TEST_F(SimulatorTest, FeederLeftRunningIsSeenAlive) {
  // The callback returns at once and leaves the feeder behind. The feeder has its own field in the
  // result and must not show up among the other leftover processes as well.
  Result result =
      RunOk(Scenario(), [] { return Spawn("/opt/wdfeeder") > 0 ? 0 : 1; });
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(result.feederStarted);
  EXPECT_TRUE(result.feederAlive);
  EXPECT_THAT(result.stillRunning, IsEmpty());
}

TEST_F(SimulatorTest, FeederThatCannotRunIsNotStarted) {
  for (auto feeder :
       {Scenario::Feeder::kNotExecutable, Scenario::Feeder::kMissing}) {
    Scenario scenario;
    scenario.feeder = feeder;
    Result result =
        RunOk(scenario, [] { return Spawn("/opt/wdfeeder") > 0 ? 0 : 1; });
    // Status 1 means that Spawn itself got the error: a failed exec comes back as the return value
    // of posix_spawn, not as a child that dies later.
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_FALSE(result.feederStarted);
    EXPECT_FALSE(result.feederAlive);
  }
}

TEST_F(SimulatorTest, OtherProcessesLeftRunningAreNamed) {
  Result result = RunOk(Scenario(), [] {
    // posix_spawnp returns once the exec is done, so the name is final.
    const char* argv[] = {"sleep", "1000", nullptr};
    pid_t pid = -1;
    // The return value is an error number, 0 on success, so it can serve directly as the exit
    // status. The sleep lasts far longer than the callback and is still there when it ends.
    return posix_spawnp(&pid, "sleep", nullptr, nullptr,
                        const_cast<char* const*>(argv), environ);
  });
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_THAT(result.stillRunning, ElementsAre("sleep"));
}

TEST_F(SimulatorTest, ExitStatusSignalAndOutputOfTheCallback) {
  Result exited = RunOk(Scenario(), [] {
    // Output to a pipe or file is held in the stdio buffer, so this text arrives only if the
    // buffer is flushed after the callback returns.
    std::printf("to stdout\n");
    std::fprintf(stderr, "to stderr\n");
    return 42;
  });
  EXPECT_TRUE(exited.exited);
  EXPECT_EQ(exited.exitStatus, 42);
  EXPECT_EQ(exited.out, "to stdout\n");
  EXPECT_EQ(exited.err, "to stderr\n");

  Result killed = RunOk(Scenario(), [] {
    // SIGKILL cannot be caught, so the process ends here with no exit status, and the result must
    // give the signal instead.
    raise(SIGKILL);
    return 0;
  });
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.termSignal, SIGKILL);
}

// Each recorded stream keeps its first 16 MiB and counts the rest, on its
// own: a flood on one leaves the others whole. The trace is what an
// emulated program writes to the trace record.
TEST_F(SimulatorTest, EachRecordedStreamIsCutAtItsCap) {
  constexpr std::size_t kCap = 16u << 20;
  Result result = RunOk(Scenario(), [] {
    static char block[65536];
    std::memset(block, 'o', sizeof(block));
    // Opened without O_CREAT, so the simulator must have made the record already. The statuses 3,
    // 4 and 5 tell which step failed.
    int trace = open("/sim-rec/syscalls", O_WRONLY | O_CLOEXEC);
    if (trace < 0) return 3;
    // 16 MiB is 256 of these blocks, so the last 64 go past the cap. They must still be taken in:
    // a writer to a pipe that is no longer read would block once it is full.
    for (int i = 0; i < 320; ++i) {  // 20 MiB to standard output
      if (write(1, block, sizeof(block)) != sizeof(block)) return 4;
    }
    for (int i = 0; i < 288; ++i) {  // 18 MiB of trace
      if (write(trace, block, sizeof(block)) != sizeof(block)) return 5;
    }
    close(trace);
    std::fprintf(stderr, "short\n");
    return 0;
  });
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out.size(), kCap);
  EXPECT_EQ(result.out.find_first_not_of('o'), std::string::npos);
  // The two floods differ in size, 20 and 18 MiB, so counts mixed up between the streams would
  // show.
  EXPECT_EQ(result.outWritten, 20u << 20);
  EXPECT_EQ(result.syscallTrace.size(), kCap);
  EXPECT_EQ(result.syscallTraceWritten, 18u << 20);
  EXPECT_EQ(result.err, "short\n");
  EXPECT_EQ(result.errWritten, 6u);
}

TEST_F(SimulatorTest, RunThatOutlastsItsLimitIsKilled) {
  struct Case {
    const char* what;
    int (*run)();
  };
  const Case cases[] = {
      {"a program that waits",
       [] {
         for (;;) pause();
         return 0;
       }},
      // Every exec waits for the supervisor: a storm of them must not keep
      // it from the deadline.
      {"processes that execute without pause",
       [] {
         for (int i = 0; i < 8; ++i) {
           if (fork() == 0) {
             const char* argv[] = {"true", nullptr};
             for (;;) SpawnAndWaitAt("/bin/true", argv);
           }
         }
         for (;;) pause();
         return 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario scenario;
    scenario.timeLimitSeconds = 1;
    Result result = RunOk(scenario, c.run);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.exited);
  }
}

TEST_F(SimulatorTest, TreeDiffSeesWhatTheRunDid) {
  Scenario scenario;
  scenario.files = {File("/etc/keep", "k"), File("/etc/change", "c"),
                    File("/etc/remove", "r")};
  Result result = RunOk(scenario, [] {
    return std::system(
        "touch /etc/upgrade_started && echo more >> /etc/change && "
        "rm /etc/remove");
  });
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // The lists must match exactly. Creating and removing entries also changes the modification time
  // of /etc itself, and that must not be listed as a change.
  EXPECT_THAT(result.created, ElementsAre("/etc/upgrade_started"));
  EXPECT_THAT(result.changed, ElementsAre("/etc/change"));
  EXPECT_THAT(result.deleted, ElementsAre("/etc/remove"));
}

TEST_F(SimulatorTest, NothingOfTheSimulatorIsLeftOnTheHost) {
  // The run's mounts live in its own namespace: the host sees none of them.
  Result result = RunOk(Scenario(), [] { return 0; });
  EXPECT_TRUE(result.exited);
  // The callback ran in another process, so /proc/self is the test process, still in the host's
  // namespace. Reading it after the run also covers mounts that should have gone when it ended.
  std::FILE* mounts = std::fopen("/proc/self/mountinfo", "r");
  ASSERT_NE(mounts, nullptr);
  char line[4096];
  while (std::fgets(line, sizeof(line), mounts) != nullptr) {
    EXPECT_EQ(std::strstr(line, "vemo-sim."), nullptr) << line;
  }
  std::fclose(mounts);
}

// Counts the planted files and reads the device's limit on open files.
int PlantedAndLimit() {
  int planted = 0;
  if (DIR* plant = opendir("/opt/plant")) {
    while (dirent* entry = readdir(plant)) {
      if (entry->d_name[0] != '.') ++planted;
    }
    closedir(plant);
  }
  rlimit own;
  getrlimit(RLIMIT_NOFILE, &own);
  // Ends without a newline because PlantUnderLimit appends the caller's own limit to the same
  // line.
  std::printf("%d planted, the device's limit %llu", planted,
              static_cast<unsigned long long>(own.rlim_cur));
  return 0;
}

// A run planting `count` host files in a child whose limit on open files is
// `soft` of `hard`: what PlantedAndLimit printed and the caller's soft limit
// after the run, or the error.
std::string PlantUnderLimit(int count, rlim_t soft, rlim_t hard) {
  test::ScratchDir dir;
  Scenario scenario;
  for (int i = 0; i < count; ++i) {
    const std::string name = "f" + std::to_string(i);
    test::WriteFile(dir.File(name), name);
    PlantedFile file;
    std::string error;
    if (!HostFile(dir.File(name), "/opt/plant/" + name, &file, &error)) {
      return error;
    }
    scenario.files.push_back(file);
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    const rlimit limit = {soft, hard};
    std::string said = "setrlimit failed";
    Result result;
    rlimit after;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0 &&
        RunFunction(test::OnThisBuild(scenario), PlantedAndLimit, &result,
                    &said) &&
        getrlimit(RLIMIT_NOFILE, &after) == 0) {
      said = result.out + ", the caller's " + std::to_string(after.rlim_cur);
    }
    _exit(base::WriteAll(ends[1], said) ? 0 : 1);
  }
  close(ends[1]);
  std::string said;
  char buffer[4096];
  ssize_t n;
  while ((n = read(ends[0], buffer, sizeof(buffer))) > 0) {
    said.append(buffer, static_cast<std::size_t>(n));
  }
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return said;
}

TEST_F(SimulatorTest, PlantOfMoreFilesThanTheSoftLimitOnOpenFiles) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 256) {
    GTEST_SKIP() << "the hard limit on open files is " << limit.rlim_max;
  }
  struct Case {
    const char* what;
    rlim_t hard;
    std::string said;
  };
  const Case cases[] = {
      // Raised for the sources, the soft limit is the caller's again for
      // the device's programs and after the run.
      {"the hard limit leaves room", limit.rlim_max,
       "100 planted, the device's limit 64, the caller's 64"},
      {"the hard limit leaves none", 64,
       "(the plant needs 100 host files open at once, beside the device's "
       "7 programs; the limit on open files is 64): error: Too many open "
       "files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(PlantUnderLimit(100, 64, c.hard), HasSubstr(c.said));
  }
}

TEST_F(SimulatorTest, AvailabilityIsAnsweredForEachProgramDirectory) {
  // SetUp found the build's stand-ins; a directory without them is asked
  // about on its own.
  std::string why;
  EXPECT_FALSE(SimulatorAvailable(&why, "/nonexistent-program-dir"));
  EXPECT_EQ(why,
            "device simulator unavailable: missing the watchdog stand-in "
            "(target sim-watchdog): /nonexistent-program-dir/sim-watchdog");
  EXPECT_TRUE(SimulatorAvailable(nullptr, test::BuildProgramDir()));
}

}  // namespace
}  // namespace sim
}  // namespace vemo
