// device-state on a simulated device, run as the device runs it: its
// manifest lists exactly what the simulator's own snapshot of the device
// holds below the captured paths, with the planted sizes, modes, owners,
// times and link targets, the device's kernel text, free space and fstab,
// and matches its schema. Pointed at the device build ($VEMO_UPGRADER), it
// runs that build's device-state under the emulator with the 2.6.35
// personality and passes the system call audit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/Simulator.h"
#include "sim/SyscallAudit.h"
#include "testing/JsonChecks.h"
#include "testing/RunTesting.h"
#include "testing/SimTesting.h"

namespace vemo {
namespace {

using test::Json;

constexpr std::uint64_t kMiB = 1u << 20;

// One file to plant, with the type and size its manifest entry must show. Both are written out by
// hand, so the expectation does not depend on what the simulator says of the file.
struct Planted {
  sim::PlantedFile file;
  std::string type;
  // Bytes of content, or for a link the length of its target text: "/usr/share/doc" gives 14. It
  // is not compared for a directory.
  std::uint64_t size;
};

// Gives a planted file a fixed time and one number as both user and group. The loop over the
// planted entries reads `*mtime` of each one that is not a link, so those have to pass through
// here.
sim::PlantedFile At(sim::PlantedFile file, std::int64_t mtime,
                    unsigned int owner = 0) {
  file.mtime = mtime;
  file.uid = owner;
  file.gid = owner;
  return file;
}

// The manifest's word for a snapshot kind. The snapshot has no kind of its own for a fifo, so
// callers leave the type of a kOther entry uncompared.
std::string TypeOf(sim::TreeEntry::Kind kind) {
  switch (kind) {
    case sim::TreeEntry::Kind::kFile:
      return "file";
    case sim::TreeEntry::Kind::kDirectory:
      return "directory";
    case sim::TreeEntry::Kind::kSymlink:
      return "symlink";
    case sim::TreeEntry::Kind::kOther:
      break;
  }
  return "other";
}

// True for the root itself and for what lies under it. The slash is part of the compared prefix,
// so "/var/log" takes in "/var/log/current" but not "/var/logs". The root has to come without a
// trailing slash.
bool Below(const std::string& root, const std::string& path) {
  return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

TEST(DeviceStateTest, ListsExactlyWhatTheDeviceHoldsBelowItsPaths) {
  VEMO_REQUIRE_SIMULATOR();
  const std::string program = test::DeviceStateUnderTest();
  // Another owner only where the simulator maps one (run as root).
  const unsigned int other = geteuid() == 0 ? 1000 : 0;
  const std::vector<Planted> planted = {
      {At(sim::SizedFile("/var/log/messages.1.gz", 3000, 0640), 1500000000),
       "file", 3000},
      {At(sim::File("/home/logs/log-00001.txt.gz", "abc", 0600), 1600000000,
          other),
       "file", 3},
      {At(sim::Directory("/lib/modules/2.6.35.3/kernel", 0700), 1400000000),
       "directory", 0},
      {At(sim::File("/lib/modules/2.6.35.3/kernel/fs.ko", "ko", 0444),
          1300000000),
       "file", 2},
      {sim::Symlink("/usr/lib/libqmi-glib.so.1", "libqmi-glib.so.1.3.0"),
       "symlink", 20},
      {At(sim::File("/tmp/ramdisk/udfirmware", "container", 0600), 1700000000),
       "file", 9},
      {At(sim::Fifo("/tmp/ramdisk/pipe", 0620), 1200000000), "fifo", 0},
      {At(sim::File("/opt/wdfeeder", "#!/bin/sh\n", 04755), 1100000000), "file",
       10},
      // A link out of a captured folder is listed, not followed.
      {sim::Symlink("/var/log/current", "/usr/share/doc"), "symlink", 14},
  };
  sim::Scenario scenario;
  scenario.upgrader = program;
  scenario.argv = {"device-state", "/opt/wdfeeder"};
  scenario.feeder = sim::Scenario::Feeder::kMissing;
  scenario.serviceManager = false;
  scenario.freeBytes = 40 * kMiB;
  for (const Planted& p : planted) scenario.files.push_back(p.file);
  // Reachable only through the planted link "/var/log/current". It would turn up in the manifest
  // if the walk followed links.
  scenario.files.push_back(sim::File("/usr/share/doc/README", "not captured"));

  sim::Result result;
  std::string error;
  ASSERT_TRUE(sim::Run(test::OnThisBuild(scenario), &result, &error)) << error;
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The emulator, personality and system call checks hold only for a run of the device build; a
  // host build skips them.
  if (!test::DeviceBuildDir().empty()) {
    EXPECT_TRUE(result.emulated);
    VEMO_REQUIRE(result.oldKernel, "the emulator " + result.armEmulator +
                                       " lacks the 2.6.35 personality");
    const sim::SyscallAudit audit = sim::AuditSyscalls(result.syscallTrace);
    EXPECT_TRUE(audit.violations.empty())
        << ::testing::PrintToString(audit.violations);
  }
  Json manifest;
  ASSERT_TRUE(test::ParseJsonObject(result.out, &manifest)) << result.out;
  EXPECT_TRUE(test::MatchesSchema("device-state", result.out));

  EXPECT_EQ(manifest["kernel"]["text"], scenario.kernelVersion);
  const Json& root = manifest["fileSystems"][0];
  EXPECT_EQ(root["path"], "/");
  EXPECT_EQ(root["size"], scenario.rootSize);
  EXPECT_EQ(root["free"], *scenario.freeBytes);
  const Json& ramDisk = manifest["fileSystems"][1];
  EXPECT_EQ(ramDisk["path"], "/tmp/ramdisk");
  EXPECT_EQ(ramDisk["size"], scenario.ramDiskSize);
  // The one file of nine bytes takes one page of it.
  EXPECT_EQ(ramDisk["free"], scenario.ramDiskSize - 4096);
  const Json& fstab = manifest["ramDiskFstab"]["entries"];
  // The first element is read next, so a wrong count has to end the test here.
  ASSERT_EQ(fstab.size(), 1u) << manifest["ramDiskFstab"].dump();
  // The mount point keeps the slash that the fstab has, while the path of the file system above is
  // reported without one.
  EXPECT_EQ(fstab[0]["mountPoint"], "/tmp/ramdisk/");
  EXPECT_EQ(fstab[0]["type"], "tmpfs");

  std::map<std::string, Json> listed;
  for (const Json& entry : manifest["entries"]) {
    EXPECT_FALSE(entry.contains("error")) << entry.dump();
    // emplace refuses a key it already holds, so a path listed twice fails here.
    EXPECT_TRUE(listed.emplace(entry["path"], entry).second) << entry.dump();
  }
  EXPECT_EQ(manifest["entryCount"], listed.size());

  // The planted entries, as planted.
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.file.path);
    // This has to be an ASSERT: operator[] on a missing path would insert an empty entry and so
    // change the size compared at the end.
    ASSERT_EQ(listed.count(p.file.path), 1u);
    const Json& entry = listed[p.file.path];
    EXPECT_EQ(entry["type"], p.type);
    // The size of a directory is up to the file system that holds it, so no planted value exists
    // for it.
    if (p.type != "directory") {
      EXPECT_EQ(entry["size"], p.size);
    }
    if (p.type == "symlink") {
      EXPECT_EQ(entry["target"], p.file.target);
    } else {
      EXPECT_EQ(entry["mode"], p.file.mode);
      EXPECT_EQ(entry["uid"], p.file.uid);
      EXPECT_EQ(entry["gid"], p.file.gid);
      EXPECT_EQ(entry["mtime"], *p.file.mtime);
    }
  }
  EXPECT_EQ(listed.count("/usr/share/doc/README"), 0u);

  // Exactly the device's own entries below the captured paths, as the
  // simulator saw them before the program ran.
  std::vector<std::string> roots;
  // The roots come from the manifest itself, so the snapshot is filtered by exactly the paths the
  // program says it captured.
  for (const Json& r : manifest["roots"]) roots.push_back(r["path"]);
  std::size_t seen = 0;
  for (const sim::TreeEntry& entry : result.before) {
    bool captured = false;
    for (const std::string& r : roots) captured |= Below(r, entry.path);
    if (!captured) continue;
    ++seen;
    SCOPED_TRACE(entry.path);
    ASSERT_EQ(listed.count(entry.path), 1u);
    const Json& e = listed[entry.path];
    // The planted fifo comes back as kOther here; its exact type was checked in the loop above.
    if (entry.kind != sim::TreeEntry::Kind::kOther) {
      EXPECT_EQ(e["type"], TypeOf(entry.kind));
    }
    if (entry.kind != sim::TreeEntry::Kind::kDirectory) {
      EXPECT_EQ(e["size"], entry.size);
    }
    EXPECT_EQ(e["mode"], entry.mode);
    EXPECT_EQ(e["uid"], entry.uid);
    EXPECT_EQ(e["mtime"], entry.mtime);
    if (entry.kind == sim::TreeEntry::Kind::kSymlink) {
      EXPECT_EQ(e["target"], entry.target);
    }
  }
  // Each captured snapshot entry was found in the manifest, so equal counts mean that the manifest
  // lists nothing beyond them.
  EXPECT_EQ(seen, listed.size());
}

// Help goes to the standard output with status 0. A wrong option leaves that output empty, exits
// with 2 and explains itself on the error output.
TEST(DeviceStateTest, HelpSaysItCopiesNoContents) {
  VEMO_REQUIRE_SIMULATOR();
  sim::Scenario scenario;
  scenario.upgrader = test::DeviceStateUnderTest();
  scenario.argv = {"device-state", "--help"};
  scenario.feeder = sim::Scenario::Feeder::kMissing;
  scenario.serviceManager = false;
  sim::Result result;
  std::string error;
  ASSERT_TRUE(sim::Run(test::OnThisBuild(scenario), &result, &error)) << error;
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.out.find("It copies no file's contents"), std::string::npos)
      << result.out;
  // rfind with position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(result.out.rfind("usage: device-state", 0), 0u);

  // The same scenario runs again with only its arguments changed.
  scenario.argv = {"device-state", "--all"};
  ASSERT_TRUE(sim::Run(test::OnThisBuild(scenario), &result, &error)) << error;
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("device-state: unknown option --all\n", 0), 0u)
      << result.err;
}

}  // namespace
}  // namespace vemo
