// The capture on a scratch tree standing for the device's "/": what each
// kind of entry is reported as, that links are listed and never followed,
// that unreadable entries are reported and not fatal, the bound, and the
// kernel text, the file systems and the RAM disk's fstab lines.
#include "upgrader/state/StateCapture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/JsonChecks.h"
#include "testing/ScratchDir.h"
#include "testing/TestFiles.h"
#include "upgrader/RunnerTexts.h"
#include "upgrader/cleanup/CleanupLists.h"
#include "upgrader/state/CaptureRoots.h"

namespace vemo {
namespace {

using test::Json;
using upgrader::state::CaptureRoots;
using upgrader::state::StateCapture;

// Runs a capture with its manifest into a pipe, in a child process that
// first takes the user `uid` when that is not -1, so that a test run as
// root sees what an unprivileged reader sees.
struct Capture {
  // True when the child exited with 0, which means that Write returned true.
  bool ok = false;
  std::string out;
  // The text Write left in *error, not the child's error output.
  std::string err;
};

// Forks, lets the child write the manifest to one pipe and its error text to another, and collects
// both in the parent. An `uid` of -1 keeps the present user.
Capture RunCapture(const std::string& prefix,
                   const std::vector<std::string>& roots,
                   std::size_t maxEntries, int uid = -1) {
  int out[2];
  int err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    close(err[0]);
    // The group has to change first: once the user is no longer root, setgid would be refused.
    if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 ||
                     setuid(static_cast<uid_t>(uid)) != 0)) {
      // A status apart from the 0 and 1 used below, so the parent can tell a failed change of user
      // from a failed capture.
      _exit(3);
    }
    StateCapture capture(prefix, roots, maxEntries);
    std::string error;
    const bool ok = capture.Write(out[1], &error);
    // On success the text is empty, and the parent reads nothing from this pipe.
    const ssize_t written = write(err[1], error.data(), error.size());
    static_cast<void>(written);
    // _exit skips the exit handlers and the stdio buffers copied from the parent, whose output
    // would otherwise appear twice.
    _exit(ok ? 0 : 1);
  }
  // The parent has to give up its own write ends, or the reads below would never see the end of
  // the pipes.
  close(out[1]);
  close(err[1]);
  Capture result;
  // The manifest is drained first. The child writes its error text only after Write has returned,
  // and that text is short enough to wait in its pipe.
  for (int fd : {out[0], err[0]}) {
    std::string& text = fd == out[0] ? result.out : result.err;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
  }
  int status = 0;
  // Waiting comes after reading: a manifest larger than the pipe would block the child, and
  // waiting for it first would never end.
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 3) << "could not take uid " << uid;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

// Sets the access and modification time to the same value. It works on the link itself, which
// "/a/ln" needs because its target does not exist.
void SetTime(const std::string& path, std::int64_t seconds, long nsec) {
  const struct timespec times[2] = {{static_cast<time_t>(seconds), nsec},
                                    {static_cast<time_t>(seconds), nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

// Builds a small tree with a file, a fifo, links, a nested folder and a name that is not UTF-8.
// Each test captures it afresh, adding to it where needed.
class StateCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Readable by the unprivileged user of the last test.
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(P("/a").c_str(), 0750), 0);
    test::WriteFile(P("/a/f"), "12345", 0640);
    ASSERT_EQ(mkdir(P("/a/sub").c_str(), 0700), 0);
    test::WriteFile(P("/a/sub/g"), "");
    ASSERT_EQ(mkfifo(P("/a/fifo").c_str(), 0604), 0);
    ASSERT_EQ(symlink("../nowhere", P("/a/ln").c_str()), 0);
    test::WriteFile(P("/a/bad\xff"), "x");
    // A root that is a link to a directory: listed as the link only.
    ASSERT_EQ(symlink("a", P("/link").c_str()), 0);
    // The modes are set again by chmod because the umask may have taken bits from those given at
    // creation. The 04000 bit of the file checks that more than the permissions is reported.
    ASSERT_EQ(chmod(P("/a").c_str(), 0750), 0);
    ASSERT_EQ(chmod(P("/a/f").c_str(), 04640), 0);
    // The times come last: creating a name in "/a" would change the folder's modification time
    // again.
    SetTime(P("/a/f"), 1234567890, 5);
    SetTime(P("/a/ln"), 1000000000, 0);
    SetTime(P("/a"), 2000000000, 999999999);
  }

  // Turns a device path into its place in the scratch tree, as StateCapture does with its prefix.
  std::string P(const std::string& devicePath) const {
    return dir_.Path() + devicePath;
  }

  // A folder, a path that does not exist, a link to a folder, and a path below a regular file. The
  // second is left out of the entries; the last is listed with an error, because its status fails
  // with "Not a directory" and not with "No such file".
  const std::vector<std::string> roots_ = {"/a", "/missing", "/link",
                                           "/a/f/below-a-file"};
  test::ScratchDir dir_;
};

TEST_F(StateCaptureTest, ListsEveryEntryOnceWithoutFollowingLinks) {
  const Capture capture = RunCapture(dir_.Path(), roots_, 100);
  ASSERT_TRUE(capture.ok) << capture.err;
  Json manifest;
  ASSERT_TRUE(test::ParseJsonObject(capture.out, &manifest));
  EXPECT_TRUE(test::MatchesSchema("device-state", capture.out));

  struct Expected {
    std::string path;
    std::string type;
    // -1 for a directory, whose size depends on the file system. For a link it is the length of
    // the target: "../nowhere" gives 10.
    std::int64_t size;
    unsigned mode;
    std::int64_t mtime;  // -1: not set by the test
    long mtimeNsec;
    std::string target;
  };
  // In the order of the manifest: a folder before its content and names by their bytes, so "bad"
  // comes before "f". The escaped backslash stands for four plain characters, the readable form
  // that JsonString gives the byte 0xff.
  const std::vector<Expected> expected = {
      {"/a", "directory", -1, 0750, 2000000000, 999999999, ""},
      {"/a/bad\\xff", "file", 1, 0644, -1, 0, ""},
      {"/a/f", "file", 5, 04640, 1234567890, 5, ""},
      {"/a/fifo", "fifo", 0, 0604, -1, 0, ""},
      {"/a/ln", "symlink", 10, 0777, 1000000000, 0, "../nowhere"},
      {"/a/sub", "directory", -1, 0700, -1, 0, ""},
      {"/a/sub/g", "file", 0, 0644, -1, 0, ""},
      {"/link", "symlink", 1, 0777, -1, 0, "a"},
  };
  const Json& entries = manifest["entries"];
  // Plus the one below a file, whose status cannot be read.
  ASSERT_EQ(entries.size(), expected.size() + 1) << capture.out;
  EXPECT_EQ(manifest["entryCount"], expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    const Json& entry = entries[i];
    SCOPED_TRACE(e.path);
    EXPECT_EQ(entry["path"], e.path);
    EXPECT_EQ(entry["type"], e.type);
    if (e.size >= 0) {
      EXPECT_EQ(entry["size"], e.size);
    }
    EXPECT_EQ(entry["mode"], e.mode);
    // The child kept the user of the test, which is therefore the owner of all that SetUp made.
    EXPECT_EQ(entry["uid"], geteuid());
    EXPECT_EQ(entry["gid"], getegid());
    if (e.mtime >= 0) {
      EXPECT_EQ(entry["mtime"], e.mtime);
      EXPECT_EQ(entry["mtimeNsec"], e.mtimeNsec);
    }
    if (e.target.empty()) {
      EXPECT_FALSE(entry.contains("target"));
    } else {
      EXPECT_EQ(entry["target"], e.target);
    }
    EXPECT_FALSE(entry.contains("error"));
  }
  // Only a name that JSON cannot carry exactly gets its bytes beside it.
  EXPECT_EQ(entries[1]["pathHex"], "2f612f626164ff");
  EXPECT_FALSE(entries[2].contains("pathHex"));
  // Its root is the last one, so its entry is the last as well.
  const Json& unreadable = entries[expected.size()];
  EXPECT_EQ(unreadable["path"], "/a/f/below-a-file");
  // Without a status the entry has no type, size or mode, just the path and the error.
  EXPECT_FALSE(unreadable.contains("type"));
  EXPECT_EQ(unreadable["error"],
            "Couldn't read the status of /a/f/below-a-file: error: Not a "
            "directory");

  const Json& roots = manifest["roots"];
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[0]["present"], true);
  EXPECT_EQ(roots[1]["path"], "/missing");
  // An absent root is told apart only here; it has no entry and does not make the capture fail.
  EXPECT_EQ(roots[1]["present"], false);
  EXPECT_EQ(roots[2]["present"], true);
  EXPECT_EQ(manifest["copiesContents"], false);
  EXPECT_EQ(manifest["schemaVersion"], 1);
}

TEST_F(StateCaptureTest, StopsPastItsBoundAndNotAtIt) {
  // Nine names: three roots (the missing one counts for none, the one
  // below a file for one), /a's five and /a/sub's one.
  struct Case {
    std::size_t max;
    bool ok;
  };
  // The names are counted in this order: "/a" is 1, its five names reach 6, "/a/sub/g" is 7,
  // "/link" 8 and the path below a file 9. So 8 fails at the very last root, and 1 fails at the
  // first name read inside "/a".
  for (const Case c : {Case{9, true}, Case{8, false}, Case{1, false}}) {
    SCOPED_TRACE(c.max);
    const Capture capture = RunCapture(dir_.Path(), roots_, c.max);
    EXPECT_EQ(capture.ok, c.ok) << capture.err;
    if (c.ok) {
      EXPECT_TRUE(test::MatchesSchema("device-state", capture.out));
    } else {
      EXPECT_EQ(capture.err, "more than " + std::to_string(c.max) +
                                 " entries below the captured paths: stopped");
    }
  }
}

TEST_F(StateCaptureTest, AnUnreadableDirectoryIsReportedNotFatal) {
  // Run as root, the capture takes the user nobody, who may list /a (made
  // 0755 here) but not open /a/sub (0700, root's). Run as another user,
  // that user owns /a/sub and reads it.
  ASSERT_EQ(chmod(P("/a").c_str(), 0755), 0);
  const int nobody = geteuid() == 0 ? 65534 : -1;
  const Capture capture = RunCapture(dir_.Path(), {"/a"}, 100, nobody);
  ASSERT_TRUE(capture.ok) << capture.err;
  Json manifest;
  ASSERT_TRUE(test::ParseJsonObject(capture.out, &manifest));
  EXPECT_TRUE(test::MatchesSchema("device-state", capture.out));
  // Built in the order of the entries, so that a position found here is also the entry's index in
  // the manifest.
  std::vector<std::string> paths;
  for (const Json& entry : manifest["entries"]) paths.push_back(entry["path"]);
  const auto sub = std::find(paths.begin(), paths.end(), "/a/sub");
  ASSERT_NE(sub, paths.end()) << capture.out;
  const Json& entry = manifest["entries"][sub - paths.begin()];
  if (nobody < 0) {
    // Not root: the caller's own 0700 folder is readable; nothing to see.
    EXPECT_FALSE(entry.contains("error"));
    return;
  }
  // The type is known although the folder cannot be opened, since lstat needs only search
  // permission on "/a".
  EXPECT_EQ(entry["type"], "directory");
  EXPECT_EQ(entry["error"], "Couldn't open /a/sub: error: Permission denied");
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/a/sub/g"), 0);
  // "/a/f" is listed although this user may not read it: its metadata is enough.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/a/f"), 1);
}

// Adds the files that the head of the manifest is made from and captures with no roots, so only
// that part is under test.
TEST_F(StateCaptureTest, KernelTextFileSystemsAndTheRamDisksFstabLines) {
  ASSERT_EQ(mkdir(P("/proc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("/etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("/tmp").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("/tmp/ramdisk").c_str(), 0755), 0);
  test::WriteFile(P("/proc/version"), "Linux version 2.6.35.3 (x)\n");
  // In turn: a commented line, another mount, one with a tab, double spaces and a trailing slash,
  // a name that merely starts alike, a blank line, and one with only two fields. The third and the
  // last are the two that must be reported.
  test::WriteFile(P("/etc/fstab"),
                  "# tmpfs /tmp/ramdisk tmpfs commented 0 0\n"
                  "proc /proc proc defaults 0 0\n"
                  "tmpfs\t/tmp/ramdisk/  tmpfs size=45M,mode=0755 0 0\n"
                  "tmpfs /tmp/ramdisk-not tmpfs defaults 0 0\n"
                  "\n"
                  "ram /tmp/ramdisk\n");
  const Capture capture = RunCapture(dir_.Path(), {}, 10);
  ASSERT_TRUE(capture.ok) << capture.err;
  Json manifest;
  ASSERT_TRUE(test::ParseJsonObject(capture.out, &manifest));
  EXPECT_TRUE(test::MatchesSchema("device-state", capture.out));
  EXPECT_EQ(manifest["kernel"]["text"], "Linux version 2.6.35.3 (x)\n");
  const Json& lines = manifest["ramDiskFstab"]["entries"];
  ASSERT_EQ(lines.size(), 2u) << capture.out;
  EXPECT_EQ(lines[0]["source"], "tmpfs");
  // Reported as written, although the slash is ignored when the line is matched.
  EXPECT_EQ(lines[0]["mountPoint"], "/tmp/ramdisk/");
  EXPECT_EQ(lines[0]["type"], "tmpfs");
  EXPECT_EQ(lines[0]["options"], "size=45M,mode=0755");
  EXPECT_EQ(lines[1]["source"], "ram");
  EXPECT_EQ(lines[1]["type"], "");
  struct statvfs vfs;
  // The RAM disk's path is a plain folder in the scratch tree, so both reported file systems are
  // the one measured here.
  ASSERT_EQ(statvfs(dir_.Path().c_str(), &vfs), 0);
  for (const Json& fs : manifest["fileSystems"]) {
    SCOPED_TRACE(fs.dump());
    EXPECT_EQ(fs["blockSize"], vfs.f_bsize);
    EXPECT_EQ(fs["size"],
              static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    // Other programs may use the disk between the two measurements, so the free space is only held
    // against the size.
    EXPECT_LE(fs["free"].get<std::uint64_t>(), fs["size"].get<std::uint64_t>());
  }
  EXPECT_EQ(manifest["fileSystems"][0]["path"], "/");
  EXPECT_EQ(manifest["fileSystems"][1]["path"], "/tmp/ramdisk");
}

// The scratch tree has no "/proc", "/etc" or "/tmp/ramdisk". Each gap becomes an "error" in its
// own part, and the capture still succeeds with a manifest that fits the schema.
TEST_F(StateCaptureTest, WhatCannotBeReadOfTheDeviceIsSaid) {
  const Capture capture = RunCapture(dir_.Path(), {}, 10);
  ASSERT_TRUE(capture.ok) << capture.err;
  Json manifest;
  ASSERT_TRUE(test::ParseJsonObject(capture.out, &manifest));
  EXPECT_TRUE(test::MatchesSchema("device-state", capture.out));
  EXPECT_EQ(manifest["kernel"]["error"],
            "Couldn't open /proc/version: error: No such file or directory");
  EXPECT_EQ(manifest["ramDiskFstab"]["error"],
            "Couldn't open /etc/fstab: error: No such file or directory");
  EXPECT_EQ(manifest["fileSystems"][1]["error"],
            "Couldn't measure /tmp/ramdisk: error: No such file or directory");
  EXPECT_EQ(manifest["entries"].size(), 0u);
}

// Two hard links and an unlinked file with the same content: only the names of the shared file may
// carry a device and inode.
TEST(StateCaptureLinksTest, NamesOfOneFileShareTheirDeviceAndInode) {
  test::ScratchDir dir;
  ASSERT_EQ(mkdir(dir.File("h").c_str(), 0755), 0);
  test::WriteFile(dir.File("h/one"), "x");
  ASSERT_EQ(link(dir.File("h/one").c_str(), dir.File("h/two").c_str()), 0);
  test::WriteFile(dir.File("h/solo"), "x");
  const Capture capture = RunCapture(dir.Path(), {"/h"}, 10);
  ASSERT_TRUE(capture.ok) << capture.err;
  EXPECT_TRUE(test::MatchesSchema("device-state", capture.out));
  Json manifest;
  ASSERT_TRUE(test::ParseJsonObject(capture.out, &manifest));
  const Json& entries = manifest["entries"];
  ASSERT_EQ(entries.size(), 4u) << capture.out;
  struct stat status;
  // One status serves for both names, since hard links lead to the same inode.
  ASSERT_EQ(lstat(dir.File("h/one").c_str(), &status), 0);
  // "/h", "/h/one", "/h/solo", "/h/two".
  EXPECT_FALSE(entries[0].contains("inode"));
  // "solo" has a link count of 1. The folder "/h" has no inode either, whatever its count, because
  // directories are left out.
  EXPECT_FALSE(entries[2].contains("inode"));
  for (const Json& entry : {entries[1], entries[3]}) {
    SCOPED_TRACE(entry.dump());
    EXPECT_EQ(entry["nlink"], 2);
    EXPECT_EQ(entry["inode"], status.st_ino);
    EXPECT_EQ(entry["device"], status.st_dev);
  }
}

// Checks that the list holds the expected paths and that no root overlaps another.
TEST(CaptureRootsTest, TheRunnersAndTheCleanupsPathsEachOnce) {
  const std::vector<std::string> roots = CaptureRoots("/opt/wdfeeder");
  // A count of exactly 1 fails both for a path that is missing and for one listed twice.
  auto has = [&](const std::string& path) {
    return std::count(roots.begin(), roots.end(), path) == 1;
  };
  EXPECT_TRUE(has("/tmp/ramdisk"));
  EXPECT_TRUE(has("/lib/modules"));
  EXPECT_TRUE(has("/var/log"));
  EXPECT_TRUE(has("/home/logs"));
  EXPECT_TRUE(has(upgrader::kUpgradeStartedMarker));
  EXPECT_TRUE(has(upgrader::kKernelImagePath));
  EXPECT_TRUE(has("/etc/fstab"));
  EXPECT_TRUE(has("/opt/wdfeeder"));
  for (const char* file : upgrader::cleanup::kExtraFiles)
    EXPECT_TRUE(has(file));
  EXPECT_TRUE(has(upgrader::cleanup::kSuperseded[0].older[1]));
  for (const std::string& root : roots) {
    // Tree appends "/" and a name to the root, so a trailing slash would put a double one into
    // each path below it.
    EXPECT_NE(root.back(), '/') << root;
    for (const std::string& other : roots) {
      // Skips the element itself, by its address.
      if (&other == &root) continue;
      // A root below another would be walked twice and its entries listed twice. The slash in the
      // prefix lets "/var/log" and "/var/logs" stand side by side.
      EXPECT_NE(other.compare(0, root.size() + 1, root + "/"), 0)
          << other << " lies below " << root;
    }
  }
  // A relative feeder names no fixed place.
  EXPECT_EQ(CaptureRoots("wdfeeder").size(), roots.size() - 1);
  // An empty feeder path likewise adds no root, which leaves one fewer than with "/opt/wdfeeder".
  EXPECT_EQ(CaptureRoots("").size(), roots.size() - 1);
}

}  // namespace
}  // namespace vemo
