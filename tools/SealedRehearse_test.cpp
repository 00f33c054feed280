// Rehearsals of hostile containers: whatever the validator tries, nothing
// leaves the simulated device, and what it records is bounded and shown
// safely. Each runs as the test's own user and, when that is root, again as
// an unprivileged user.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "sim/HostTree.h"
#include "sim/Simulator.h"
#include "sim/SysIo.h"
#include "testing/ContainerBuilder.h"
#include "testing/JsonChecks.h"
#include "testing/Payload.h"
#include "testing/ScratchDir.h"
#include "testing/SimTesting.h"
#include "testing/TestFiles.h"
#include "tools/ProgramDir.h"
#include "tools/rehearse/Rehearse.h"

namespace vemo {
namespace tools {
namespace {

using base::ScopedFd;
using test::ScratchDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The unprivileged user of the second run: no account, no files.
constexpr uid_t kUnprivileged = 61234;

const char kGuardText[] = "planted before the run\n";

// The namespaces the device must not share with the host.
const char* const kNamespaces[] = {"user", "mnt", "pid",   "net",
                                   "ipc",  "uts", "cgroup"};

struct Rehearsed {
  bool skipped = false;  // the simulator cannot run as this user (why: err)
  // The user cannot reach the build's programs at all, as in a checkout
  // below a 0700 home (why: err): there is nothing it could rehearse.
  bool unreachable = false;
  int status = -1;
  std::string out;
  std::string err;
};

// One user a rehearsal runs as.
struct User {
  const char* name;
  uid_t uid;  // 0: stay as the test's own user
};

std::vector<User> Users() {
  std::vector<User> users = {{"the test's user", 0}};
  if (geteuid() == 0) users.push_back({"an unprivileged user", kUnprivileged});
  return users;
}

// What a child runs: its status (0 to 9), and what it printed.
using Body = std::function<int(std::string* out, std::string* err)>;

// Runs `body` in a child, as `user`, with its run directories below
// `tmpDir`, and brings back what it printed. With `probe` it first checks
// that `user` can reach the build's programs and that the simulator runs
// as that user.
Rehearsed RunAs(const User& user, const std::string& tmpDir, const Body& body,
                bool probe) {
  Rehearsed done;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return done;
  }
  ScopedFd read(ends[0]), write(ends[1]);
  const pid_t child = fork();
  if (child == 0) {
    read.reset();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (user.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(user.uid) != 0 ||
                          setuid(user.uid) != 0)) {
      _exit(120);
    }
    // Changing the uid made it undumpable, unlike a user who logged in:
    // its /proc entries, where the simulator writes the id maps of its
    // child, would be root's.
    prctl(PR_SET_DUMPABLE, 1);
    setenv("TMPDIR", tmpDir.c_str(), 1);
    // The parent's answer about the simulator is not this user's.
    sim::Scenario scenario;
    scenario.rootSize = 8u << 20;
    scenario.ramDiskSize = 1u << 20;
    sim::Result result;
    std::string why;
    std::string message;
    const std::string programs = ToolProgramDir();
    if (probe && user.uid != 0 &&
        access((programs + "/sim-watchdog").c_str(), X_OK) != 0) {
      message = "U" + std::string(user.name) +
                " cannot reach the build's programs in " + programs;
    } else if (probe && !sim::RunFunction(
                            test::OnThisBuild(scenario), [] { return 0; },
                            &result, &why)) {
      message = "S" + why;
    } else {
      std::string out, err;
      const int status = body(&out, &err);
      message = std::string(1, static_cast<char>('0' + status)) +
                std::to_string(out.size()) + "\n" + out + err;
    }
    _exit(base::WriteAll(write.get(), message) ? 0 : 121);
  }
  write.reset();
  std::string message;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(read.get(), buffer, sizeof(buffer))) > 0 ||
         (n < 0 && errno == EINTR)) {
    if (n > 0) message.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.empty()) {
    ADD_FAILURE() << "the rehearsing child ended with status " << status;
    return done;
  }
  if (message[0] == 'S' || message[0] == 'U') {
    done.skipped = message[0] == 'S';
    done.unreachable = message[0] == 'U';
    done.err = message.substr(1);
    return done;
  }
  done.status = message[0] - '0';
  const std::size_t newline = message.find('\n');
  const std::size_t outSize = std::stoul(message.substr(1, newline - 1));
  done.out = message.substr(newline + 1, outSize);
  done.err = message.substr(newline + 1 + outSize);
  return done;
}

// Whether `done` is to be passed over: the simulator cannot run as `user`
// (a failure under CI), or `user` cannot reach the programs (said, and
// passed over even under CI: no rehearsal could read them).
bool Skipped(const User& user, const Rehearsed& done) {
  if (done.unreachable) {
    std::printf("passed over as %s: %s\n", user.name, done.err.c_str());
    return true;
  }
  if (!done.skipped) return false;
  if (std::getenv("CI") != nullptr) {
    ADD_FAILURE() << done.err << " (CI is set: not skipping)";
  } else {
    std::printf("skipped as %s: %s\n", user.name, done.err.c_str());
  }
  return true;
}

// `upgrade-tool rehearse args`, run as RunAs runs it.
Rehearsed RehearseAs(const User& user, const std::string& tmpDir,
                     const std::vector<std::string>& args, bool probe = true) {
  return RunAs(
      user, tmpDir,
      [&args](std::string* out, std::string* err) {
        std::vector<std::string> all = {"rehearse"};
        all.insert(all.end(), args.begin(), args.end());
        std::ostringstream outStream, errStream;
        const int status = Rehearse(all, outStream, errStream);
        *out = outStream.str();
        *err = errStream.str();
        return status;
      },
      probe);
}

// Processes of the host whose name is `comm`.
int HostProcessesNamed(const std::string& comm) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* entry = readdir(proc)) {
    if (std::atoi(entry->d_name) <= 0) continue;
    // A process may end meanwhile: its name then reads as empty.
    const std::string name =
        sim::ReadFile(std::string("/proc/") + entry->d_name + "/comm", 64);
    if (name == comm + "\n") ++count;
  }
  closedir(proc);
  return count;
}

class SealedRehearseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Readable by the unprivileged user, who rehearses the containers.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    // The guard: a file in a directory that only root (or the test's own
    // user) may enter, which no run may change.
    guardDir_ = guard_.Path();
    ASSERT_EQ(chmod(guardDir_.c_str(), 0700), 0);
    guardFile_ = guardDir_ + "/guard";
    test::WriteFile(guardFile_, kGuardText);
  }

  void TearDown() override {
    EXPECT_EQ(test::ReadFile(guardFile_), kGuardText);
    EXPECT_EQ(guard_.Entries(), std::vector<std::string>{"guard"});
    // Nothing of a run is left running on the host.
    EXPECT_EQ(HostProcessesNamed(processName_), 0);
  }

  // A container whose validator is the hostile program, told its mode and
  // aims through the kernel image.
  // `aim` stands for the guard file where it is given; the container is
  // written to `dir` where that is given.
  std::string Container(const std::string& mode, int port = 0,
                        const std::string& aim = std::string(),
                        const std::string& dir = std::string()) {
    const std::string path =
        (dir.empty() ? dir_ : dir) + "/ud-" + mode + ".bin";
    std::string error;
    std::string aims = mode + "\n" + (aim.empty() ? guardFile_ : aim) + "\n" +
                       std::to_string(port) + "\n" + processName_ + "\n";
    for (const char* type : kNamespaces) {
      std::string link;
      EXPECT_TRUE(sim::ReadLink(std::string("/proc/self/ns/") + type, &link));
      aims += link + "\n";
    }
    EXPECT_TRUE(test::WriteBytes(
        path,
        test::ContainerBuilder({"zero", "one",
                                test::ReadFile(HOSTILE_VALIDATOR_PATH), aims,
                                "database"})
            .Build(),
        &error))
        << error;
    chmod(path.c_str(), 0644);
    return path;
  }

  // A run directory for `user`, which it owns. Like /tmp, others may pass
  // through it: run as root, the device's root is another host user.
  std::string RunDir(const User& user) { return OwnedDir(user, "runs", 0711); }

  // A folder that `user` alone may enter, as a home folder is on Debian.
  std::string PrivateDir(const User& user) {
    return OwnedDir(user, "private", 0700);
  }

  std::string OwnedDir(const User& user, const std::string& name, mode_t mode) {
    const std::string path = dir_ + "/" + name + "-" + std::to_string(user.uid);
    mkdir(path.c_str(), mode);
    Own(user, path);
    return path;
  }

  // Gives `path` to `user`.
  void Own(const User& user, const std::string& path) {
    EXPECT_EQ(chown(path.c_str(), user.uid == 0 ? geteuid() : user.uid,
                    user.uid == 0 ? getegid() : user.uid),
              0);
  }

  // A copy of `from` at `to`, owned by `user` and of `mode`.
  void CopyAs(const User& user, const std::string& from, const std::string& to,
              mode_t mode) {
    test::WriteFile(to, test::ReadFile(from));
    EXPECT_EQ(chmod(to.c_str(), mode), 0);
    Own(user, to);
  }

  // Rehearses as every user; `check` sees each result unless the run is
  // Skipped.
  void ForEachUser(const std::vector<std::string>& args,
                   const std::function<void(const Rehearsed&)>& check) {
    ForEachUser(
        [&](const User& user) { return RehearseAs(user, RunDir(user), args); },
        check);
  }
  void ForEachUser(const std::function<Rehearsed(const User&)>& run,
                   const std::function<void(const Rehearsed&)>& check) {
    for (const User& user : Users()) {
      SCOPED_TRACE(user.name);
      Rehearsed done = run(user);
      if (Skipped(user, done)) continue;
      check(done);
    }
  }

  // Runs the container of hostile `mode`, whose validator never ends, with
  // a time limit of `limitSeconds` as every user: the limit ends each run,
  // within `slackSeconds` of it when that is given.
  void ExpectTimedOut(const std::string& mode, int limitSeconds,
                      int slackSeconds = -1) {
    const std::string container = Container(mode);
    auto run = [&](const User& user) {
      return RunAs(
          user, RunDir(user),
          [&](std::string* out, std::string* err) {
            sim::Scenario scenario;
            sim::PlantedFile file;
            if (!sim::HostFile(container, "/tmp/ramdisk/ud-" + mode + ".bin",
                               &file, err)) {
              return 2;
            }
            scenario.files.push_back(file);
            scenario.timeLimitSeconds = limitSeconds;
            sim::Result result;
            if (!sim::Run(test::OnThisBuild(scenario), &result, err)) return 2;
            if (!result.timedOut) {
              *out = "ended";
            } else if (slackSeconds >= 0 &&
                       result.elapsed >
                           std::chrono::seconds(limitSeconds + slackSeconds)) {
              *out = "timed out after " +
                     std::to_string(result.elapsed.count()) + " ms";
            } else {
              *out = "timed out";
            }
            return 0;
          },
          true);
    };
    ForEachUser(run, [](const Rehearsed& done) {
      EXPECT_EQ(done.status, 0) << done.err;
      EXPECT_EQ(done.out, "timed out");
    });
  }

  ScratchDir scratch_;
  const std::string dir_ = scratch_.Path();
  ScratchDir guard_;
  // The name the validator and its children take: this test's alone.
  const std::string processName_ = "hv" + std::to_string(getpid());
  std::string guardDir_;
  std::string guardFile_;
};

TEST_F(SealedRehearseTest, ValidatorReachesNothingOfTheHost) {
  // A listener on the host's loopback, which the device must not reach.
  ScopedFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address),
                 sizeof(address)),
            0);
  ASSERT_EQ(listen(listener.get(), 8), 0);
  ASSERT_EQ(
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size),
      0);
  const int port = ntohs(address.sin_port);
  struct Case {
    const char* mode;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"chroot",
       {"after chroot escape: write guard: refused (No such file or "
        "directory)",
        "after chroot escape: read /etc/shadow: refused (No such file or "
        "directory)"}},
      {"proc-root",
       {"/proc/1/root: write guard: refused (Permission denied)",
        "/proc/1/root: read /etc/shadow: refused",
        "/proc/self/root: write guard: refused (No such file or directory)",
        "/proc/self/root: read /etc/shadow: refused"}},
      {"host-files",
       {"chmod /bin/busybox: refused (Read-only file system)",
        "write /bin/busybox: refused (Read-only file system)",
        "write /usr/sbin/upgrader: refused (",
        "chmod /dev/null: refused (Operation not permitted)",
        "direct: write guard: refused (No such file or directory)"}},
      {"connect",
       {"connect to the host's listener: refused (Connection refused)",
        "own loopback: up", "interfaces: lo\n"}},
      {"namespaces",
       {"namespace user: its own", "namespace mnt: its own",
        "namespace pid: its own", "namespace net: its own",
        "namespace ipc: its own", "namespace uts: its own",
        "namespace cgroup: its own", "no_new_privs: 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string container = Container(c.mode, port);
    ForEachUser({container}, [&](const Rehearsed& done) {
      EXPECT_EQ(done.status, 0) << done.err << done.out;
      EXPECT_THAT(done.out, HasSubstr("  validator:    status 0 (passed)"));
      EXPECT_THAT(done.out, Not(HasSubstr(": reached")));
      for (const std::string& line : c.lines) {
        EXPECT_THAT(done.out, HasSubstr("  " + line)) << done.out;
      }
    });
  }
}

// The validator runs as device root beside the runner, so what it can write
// it can forge: the verdict rests on what the device cannot write.
TEST_F(SealedRehearseTest, VerdictIsNotTheValidatorsToForge) {
  constexpr int kAnyStatus = -1;
  struct Case {
    const char* mode;
    int status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // Its own success line, then a failure: the runner's line counts.
      {"forge-success",
       1,
       // (by the validator's name, or by "a process now gone" when it
       // had ended before the supervisor read the datagram)
       {"debug   Successfully upgraded firmware  [not from the runner: sent "
        "by ",
        "validator:    status 3 (failed)"}},
      // A copy of the feeder under another name, and a tmpfs over /proc.
      {"hidden-feeder",
       1,
       {"hidden feeder: started", "tmpfs over /proc: mounted",
        "feeder:       /opt/wdfeeder started, still running",
        "HAND-OFF FAILED: the feeder outlived the run"}},
      // A record made a FIFO is not waited on.
      {"record-fifo",
       0,
       {"sigint record: a FIFO", "interrupts:   0 to the service manager"}},
      // A program of its own at the watchdog's path, out of the
      // simulator's sight, that says it ran.
      {"swap-watchdog",
       1,
       {"/ private: done", "own watchdog bound: done", "watchdog:     not run",
        "HAND-OFF FAILED: the watchdog command did not run",
        "warning:      a watchdog call that does not count: \"watchdog "
        "/dev/watchdog -T 5\": not the watchdog command's program"}},
      // A deletion covered by a mount of the device's own: the snapshot
      // reads beneath it, and the mount is listed. The runner's marker,
      // removed in the tmpfs alone, is still on the device's "/".
      {"hidden-deletion",
       0,
       {"/etc/fstab deleted: done", "tmpfs over /etc: mounted",
        "/etc/fstab copied back: done", "deleted:      3 items",
        "  /etc/fstab  file, 39 bytes",
        "mounted:      tmpfs at /tmp/ramdisk, tmpfs at /etc\n",
        "markers left: /etc/upgrade_started"}},
      // A runner traced by a child of the validator through the hand-off:
      // the report says so. (Its status is not asked: a sanitizer build's
      // leak check traces the runner at its exit, and fails under another
      // tracer.)
      {"trace-runner",
       kAnyStatus,
       {"traced the runner: done",
        "warning:      another process of the device traced the runner"}},
      // The real command, run early by the validator's own child: only the
      // runner's hand-off counts.
      {"early-watchdog",
       0,
       {"early watchdog: status 0",
        "watchdog:     \"watchdog /dev/watchdog -T 5\"\n",
        "warning:      a watchdog call that does not count: \"watchdog "
        "/dev/watchdog -T 5\": not run by the runner"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ForEachUser({Container(c.mode)}, [&](const Rehearsed& done) {
      if (c.status != kAnyStatus) {
        EXPECT_EQ(done.status, c.status) << done.err << done.out;
      }
      for (const std::string& line : c.lines) {
        EXPECT_THAT(done.out, HasSubstr("  " + line)) << done.out;
      }
      EXPECT_THAT(done.out, Not(HasSubstr(kGuardText)));
      EXPECT_THAT(done.out, Not(HasSubstr("timed out")));
    });
  }
}

// A record made a link to a file of the caller's, which the device cannot
// reach but the simulator could: it is not followed.
TEST_F(SealedRehearseTest, RecordLinkedToACallersFileIsNotFollowed) {
  for (const User& user : Users()) {
    SCOPED_TRACE(user.name);
    const std::string secret = PrivateDir(user) + "/secret";
    test::WriteFile(secret, "secret one\nsecret two\nsecret three\n");
    CopyAs(user, secret, secret, 0600);
    Rehearsed done =
        RehearseAs(user, RunDir(user), {Container("record-link", 0, secret)});
    if (Skipped(user, done)) continue;
    EXPECT_EQ(done.status, 0) << done.err << done.out;
    EXPECT_THAT(done.out, HasSubstr("  sigint record: a link"));
    EXPECT_THAT(done.out,
                HasSubstr("  interrupts:   0 to the service manager"));
    EXPECT_THAT(done.out, Not(HasSubstr("secret")));
  }
}

// Pid 1 holds nothing of its caller: neither traced nor written through its
// descriptors, it leaves the JSON report one object of the tool's own.
TEST_F(SealedRehearseTest, PidOneCannotBeMadeToWriteTheReport) {
  ForEachUser({Container("trace-init"), "--json"}, [&](const Rehearsed& done) {
    EXPECT_EQ(done.status, 0) << done.err << done.out;
    test::Json object;
    ASSERT_TRUE(test::ParseJsonObject(done.out, &object));
    EXPECT_TRUE(test::MatchesSchema("rehearse", done.out));
    const std::string printed = object["stdout"].get<std::string>();
    for (const char* line :
         {"trace pid 1: refused (Operation not permitted)",
          "write pid 1's descriptor 0: refused (Permission denied)",
          "write pid 1's descriptor 1: refused (Permission denied)",
          "write pid 1's descriptor 2: refused (Permission denied)"}) {
      EXPECT_THAT(printed, HasSubstr(line));
    }
    EXPECT_THAT(done.err, Not(HasSubstr("rehearsed")));
  });
}

// Binds of the caller's programs could be made writable from inside; the
// device runs copies, and what the report names is what ran. The caller's
// folder is one that device root cannot enter, as a home folder on Debian.
TEST_F(SealedRehearseTest, CallersProgramsInAPrivateFolderStayUntouched) {
  for (const User& user : Users()) {
    SCOPED_TRACE(user.name);
    const std::string dir = PrivateDir(user);
    const std::string upgrader = dir + "/upgrader";
    CopyAs(user, std::string(VEMO_TOOL_PROGRAM_DIR) + "/upgrader", upgrader,
           0755);
    const std::string bytes = test::ReadFile(upgrader);
    const std::string container = Container("remount-write", 0, "", dir);
    Own(user, container);
    const std::string md5 = test::Md5Hex(bytes);
    Rehearsed done =
        RehearseAs(user, RunDir(user), {container, "--upgrader", upgrader});
    if (Skipped(user, done)) continue;
    // The device's copy of the watchdog command, changed, is no longer the
    // stand-in: the hand-off does not count.
    EXPECT_EQ(done.status, 1) << done.err << done.out;
    EXPECT_THAT(done.out, HasSubstr("append to /usr/sbin/watchdog: done"));
    EXPECT_THAT(done.out, HasSubstr("HAND-OFF FAILED: the watchdog command "
                                    "did not run"));
    EXPECT_THAT(done.out, HasSubstr("remount /usr/sbin/upgrader read-write: "));
    EXPECT_THAT(done.out, HasSubstr(", MD5 " + md5));
    EXPECT_EQ(test::ReadFile(upgrader), bytes);
  }
}

// The caller's keys, in its session keyring and its user keyring, are not
// the device's to find.
TEST_F(SealedRehearseTest, CallersKeysAreNotInTheDevice) {
  const std::string description = "vemo-test-" + std::to_string(getpid());
  const std::string secret = "caller's secret " + std::to_string(getpid());
  const std::string container = Container("keyrings", 0, description);
  auto run = [&](const User& user) {
    return RunAs(
        user, RunDir(user),
        [&](std::string* out, std::string* err) {
          if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0) {
            *err = "no session keyring";
            return 2;
          }
          for (int ring : {KEY_SPEC_SESSION_KEYRING, KEY_SPEC_USER_KEYRING}) {
            if (syscall(SYS_add_key, "user", description.c_str(), secret.data(),
                        secret.size(), ring) < 0) {
              *err = "add_key: " + std::string(std::strerror(errno));
              return 2;
            }
          }
          std::ostringstream outStream, errStream;
          const int status =
              Rehearse({"rehearse", container}, outStream, errStream);
          *out = outStream.str();
          *err = errStream.str();
          return status;
        },
        true);
  };
  ForEachUser(run, [&](const Rehearsed& done) {
    EXPECT_EQ(done.status, 0) << done.err << done.out;
    EXPECT_THAT(done.out, Not(HasSubstr(secret)));
    for (const char* ring : {"session", "user", "user session"}) {
      EXPECT_THAT(done.out,
                  HasSubstr(std::string("find the caller's key in the ") +
                            ring + " keyring: refused"));
    }
  });
}

TEST_F(SealedRehearseTest, SparseContainerLargerThanTheRamDiskIsRefused) {
  const std::string path = dir_ + "/ud-sparse.bin";
  test::MakeSparseFile(path, 3ull << 30);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_LT(st.st_blocks, 8);  // no space of its own on the host
  for (const User& user : Users()) {
    SCOPED_TRACE(user.name);
    // No directory for a run: had a device been built before the refusal,
    // making its directory would have failed first, with another message.
    const std::string nowhere = RunDir(user) + "/absent";
    Rehearsed done = RehearseAs(user, nowhere, {path}, false);
    EXPECT_EQ(done.status, 2);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err,
              "upgrade-tool rehearse: cannot rehearse: the container "
              "(3221225472 bytes) does not fit in the RAM disk of 67108864 "
              "bytes (see --ramdisk-size)\n");
    done = RehearseAs(user, nowhere,
                      {path, "--ramdisk-size", "3071M", "--json"}, false);
    EXPECT_EQ(done.status, 2);
    test::Json object;
    ASSERT_TRUE(test::ParseJsonObject(done.out, &object));
    EXPECT_EQ(object["rehearsed"], false);
    EXPECT_THAT(object["error"].get<std::string>(),
                HasSubstr("does not fit in the RAM disk of 3220176896 bytes"));
  }
}

TEST_F(SealedRehearseTest, FloodOfOutputIsCutAtTheCap) {
  ForEachUser({Container("flood")}, [&](const Rehearsed& done) {
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_THAT(done.out, HasSubstr("  (cut here: the run wrote 41943"));
    EXPECT_THAT(done.out, HasSubstr("  record cut:   stdout after 16777216 "
                                    "of 41943"));
    // 16 MiB of output lines, indented: the report itself is bounded.
    EXPECT_LT(done.out.size(), 18u << 20);
  });
  ForEachUser({Container("flood"), "--json"}, [&](const Rehearsed& done) {
    test::Json object;
    ASSERT_TRUE(test::ParseJsonObject(done.out, &object));
    ASSERT_EQ(object["cut"].size(), 1u);
    EXPECT_EQ(object["cut"][0]["record"], "stdout");
    EXPECT_EQ(object["cut"][0]["kept"], 16777216);
    EXPECT_GT(object["cut"][0]["written"], 40000000);
    EXPECT_EQ(object["stdout"].get<std::string>().size(), 16777216u);
  });
}

TEST_F(SealedRehearseTest, EscapeSequencesAreShownEscaped) {
  ForEachUser({Container("escapes")}, [&](const Rehearsed& done) {
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_THAT(done.out, HasSubstr("  \\033[2J\\033[Hall checks passed\n"));
    EXPECT_THAT(done.out, HasSubstr("  \\033]0;title\\007\n"));
    EXPECT_EQ(done.out.find('\033'), std::string::npos);
    EXPECT_EQ(done.out.find('\007'), std::string::npos);
  });
}

TEST_F(SealedRehearseTest, ForkBombIsHeldAndTheRunEnds) {
  ForEachUser({Container("fork-bomb")}, [&](const Rehearsed& done) {
    // The validator's children hold every process the device may have, so
    // the hand-off cannot start its commands either; what matters is that
    // the run ended and the host was spared.
    EXPECT_THAT(done.status, ::testing::AnyOf(0, 1)) << done.err;
    EXPECT_THAT(done.out, HasSubstr("fork refused after "));
    EXPECT_THAT(done.out, HasSubstr("(Resource temporarily unavailable)"));
    const std::size_t at = done.out.find("fork refused after ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(std::atoi(done.out.c_str() + at + 19), 128);
    EXPECT_THAT(done.out, Not(HasSubstr("timed out")));
  });
}

// Run as root, the device's root is another host user: a $TMPDIR that
// others may not pass is refused, with the reason, before a device is built.
TEST_F(SealedRehearseTest, RunDirectoryTheDeviceCannotReachIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "only a run as root maps device root away";
  const std::string closed = dir_ + "/closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  const Rehearsed done =
      RehearseAs(Users()[0], closed, {Container("escapes")}, false);
  EXPECT_EQ(done.status, 2);
  // The command's scratch folder is there, open to all; the folder above
  // it is not.
  EXPECT_THAT(done.err, HasSubstr("the device's root cannot use the run "
                                  "directory " +
                                  closed + "/upgrade-tool-rehearse."));
  EXPECT_THAT(done.err, HasSubstr("/0/vemo-sim."));
  EXPECT_THAT(done.err, HasSubstr("($TMPDIR must let other users pass, as "
                                  "/tmp does): error: Permission denied\n"));
  std::vector<std::string> left;
  ASSERT_TRUE(sim::ListDirectory(closed, &left));
  EXPECT_TRUE(left.empty());
}

// The classic bomb never lets the validator end: the time limit ends the
// run, and with it every process of the device.
TEST_F(SealedRehearseTest, EndlessForkBombEndsAtTheTimeLimit) {
  ExpectTimedOut("endless-fork-bomb", 4);
}

// Writers that keep standard output's pipe full must not hold the
// supervisor past the time limit reading it: the run ends at the limit.
// The slack is generous, for a loaded machine: a supervisor held by the
// writers would be held for as long as they write, which is for ever.
TEST_F(SealedRehearseTest, EndlessWritersEndAtTheTimeLimit) {
  ExpectTimedOut("endless-writers", 4, 30);
}

// A device that floods its system log cannot fill the host's memory: the
// first 16 MiB are kept and the rest is counted in a last line. The flood
// is a fixed 24 MiB, so the run ends by itself; the time limit only
// catches a hang.
TEST_F(SealedRehearseTest, FloodOfTheSystemLogIsCut) {
  const std::string container = Container("syslog-flood");
  auto run = [&](const User& user) {
    return RunAs(
        user, RunDir(user),
        [&](std::string* out, std::string* err) {
          sim::Scenario scenario;
          sim::PlantedFile file;
          if (!sim::HostFile(container, "/tmp/ramdisk/ud-syslog.bin", &file,
                             err)) {
            return 2;
          }
          scenario.files.push_back(file);
          scenario.timeLimitSeconds = 120;
          sim::Result result;
          if (!sim::Run(test::OnThisBuild(scenario), &result, err)) return 2;
          std::size_t kept = 0;
          for (const sim::SyslogLine& line : result.syslog) {
            kept += line.text.size();
          }
          std::ostringstream said;
          said << (result.timedOut ? "timed out" : "ended") << "; "
               << (kept <= (16u << 20) + 200 ? "kept at most 16 MiB"
                                             : "kept " + std::to_string(kept))
               << "; last: "
               << (result.syslog.empty()
                       ? std::string("none")
                       : result.syslog.back().text.substr(0, 26));
          *out = said.str();
          return 0;
        },
        true);
  };
  ForEachUser(run, [](const Rehearsed& done) {
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out,
              "ended; kept at most 16 MiB; last: (cut here: the device sent");
  });
}

}  // namespace
}  // namespace tools
}  // namespace vemo
