// A device state captured by device-state on one simulated device, rebuilt
// from its manifest on another and captured there again: both manifests
// tell the same state (the kernel text, the sizes and free space, every
// entry with its type, size, mode, owner, time and target). Pointed at the
// device build ($VEMO_UPGRADER), both captures are its device-state under
// the emulator. And a fleet rehearses the runner on a captured state named
// in its list, and refuses a manifest that lies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/Simulator.h"
#include "testing/JsonChecks.h"
#include "testing/RehearseFixture.h"
#include "testing/RunTesting.h"
#include "testing/SimTesting.h"
#include "testing/TestFiles.h"
#include "tools/rehearse/StateManifest.h"

namespace vemo {
namespace {

using test::Json;

constexpr std::uint64_t kMiB = 1u << 20;

// device-state run on a device built from `scenario`; its manifest.
Json Capture(sim::Scenario scenario) {
  scenario.upgrader = test::DeviceStateUnderTest();
  scenario.argv = {"device-state", "/opt/wdfeeder"};
  scenario.feeder = sim::Scenario::Feeder::kMissing;
  scenario.serviceManager = false;
  sim::Result result;
  std::string error;
  EXPECT_TRUE(sim::Run(test::OnThisBuild(scenario), &result, &error)) << error;
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
  EXPECT_TRUE(test::MatchesSchema("device-state", result.out));
  Json manifest;
  EXPECT_TRUE(test::ParseJsonObject(result.out, &manifest)) << result.out;
  return manifest;
}

sim::PlantedFile Owned(sim::PlantedFile file, std::int64_t mtime,
                       unsigned int owner) {
  file.mtime = mtime;
  file.uid = owner;
  file.gid = owner;
  return file;
}

TEST(StateRebuildTest, ARebuiltDeviceIsCapturedAsTheOriginal) {
  VEMO_REQUIRE_SIMULATOR();
  const unsigned int other = geteuid() == 0 ? 1000 : 0;
  sim::Scenario original;
  original.rootSize = 48 * kMiB;
  original.freeBytes = 30 * kMiB;
  original.ramDiskSize = 16 * kMiB;
  original.kernelVersion =
      "Linux version 2.6.35.3-00131-gbe8c2d2 (field) #7 PREEMPT\n";
  original.files = {
      Owned(sim::SizedFile("/var/log/messages.2.gz", 70000, 0640), 1500000000,
            other),
      Owned(sim::SizedFile("/var/log/syslog.1.gz", 4097, 0600), 1500000100, 0),
      sim::Symlink("/var/log/current", "syslog.1.gz"),
      sim::HardLink("/var/log/messages.2.gz.kept", "/var/log/messages.2.gz"),
      Owned(sim::Directory("/home/logs", 0770), 1400000000, other),
      Owned(sim::SizedFile("/home/logs/log-00003.txt.gz", 1, 0644), 1400000001,
            other),
      Owned(sim::Directory("/lib/modules/2.6.35.3/kernel", 0700), 1300000000,
            0),
      Owned(
          sim::SizedFile("/lib/modules/2.6.35.3/kernel/fs.ko", 2 * kMiB, 0444),
          1300000001, 0),
      Owned(sim::SizedFile("/usr/bin/rsync", 300000, 0755), 1200000000, 0),
      Owned(sim::SizedFile("/tmp/ramdisk/udold", 5000, 0600), 1700000000, 0),
      Owned(sim::Fifo("/tmp/ramdisk/pipe", 0620), 1700000001, other),
      Owned(sim::SizedFile("/opt/wdfeeder", 1234, 04755), 1100000000, 0),
      Owned(sim::SizedFile("/etc/upgrade_started", 0, 0644), 1600000000, 0),
  };
  const Json first = Capture(original);
  ASSERT_TRUE(first.is_object());

  sim::Scenario rebuilt;
  std::string error;
  ASSERT_TRUE(
      tools::ApplyStateManifest(first.dump(), "first", &rebuilt, &error))
      << error;
  const Json second = Capture(rebuilt);
  ASSERT_TRUE(second.is_object());

  EXPECT_EQ(second["kernel"], first["kernel"]);
  EXPECT_EQ(second["fileSystems"], first["fileSystems"]);
  EXPECT_EQ(second["fileSystems"][0]["free"], 30 * kMiB);
  EXPECT_EQ(second["roots"], first["roots"]);
  EXPECT_EQ(second["ramDiskFstab"], first["ramDiskFstab"]);
  const Json& was = first["entries"];
  const Json& is = second["entries"];
  ASSERT_EQ(is.size(), was.size()) << second.dump();
  // More than the planted ones: the folders the device holds them in.
  EXPECT_GT(was.size(), original.files.size());
  for (std::size_t i = 0; i < was.size(); ++i) {
    const Json& a = was[i];
    const Json& b = is[i];
    SCOPED_TRACE(a.dump());
    EXPECT_EQ(b["path"], a["path"]);
    for (const char* key : {"type", "size", "mode", "uid", "gid", "nlink"}) {
      EXPECT_EQ(b[key], a[key]) << key;
    }
    // Planted times are whole seconds; a link takes the time it is made,
    // and the simulator writes its fstab as it builds each device.
    if (a["type"] != "symlink" && a["path"] != "/etc/fstab") {
      EXPECT_EQ(b["mtime"], a["mtime"]);
    }
    if (a.contains("target")) {
      EXPECT_EQ(b["target"], a["target"]);
    }
  }
  // The two names are one file again.
  auto inodeOf = [&is](const std::string& path) {
    for (const Json& entry : is) {
      if (entry["path"] == path) return entry.value("inode", Json());
    }
    return Json();
  };
  EXPECT_FALSE(inodeOf("/var/log/messages.2.gz").is_null());
  EXPECT_EQ(inodeOf("/var/log/messages.2.gz.kept"),
            inodeOf("/var/log/messages.2.gz"));
}

class StateFleetTest : public test::RehearseFixture {};

TEST_F(StateFleetTest, AScenarioRunsOnItsCapturedStateAndALieIsRefused) {
  VEMO_REQUIRE_SIMULATOR();
  // Too little room for the run until the cleanup deletes the archive.
  sim::Scenario field;
  field.freeBytes = 24 * kMiB;
  field.ramDiskSize = 16 * kMiB;
  field.files = {sim::SizedFile("/var/log/messages.1.gz", 2 * kMiB, 0640)};
  const Json state = Capture(field);
  ASSERT_TRUE(state.is_object());
  test::WriteFile(dir_ + "/state.json", state.dump());
  Json lie = state;
  lie["entries"].push_back(lie["entries"].back());
  lie["entries"].back()["path"] = "/var/log/../../etc/shadow";
  test::WriteFile(dir_ + "/lie.json", lie.dump());
  const std::string list =
      R"({"scenarios": [{"name": "field", "state": "state.json"},)"
      R"( {"name": "lies", "state": "lie.json"}]})";
  ASSERT_TRUE(test::MatchesSchema("rehearse-scenarios", list));
  test::WriteFile(dir_ + "/fleet.json", list);
  const std::string container = WriteContainer(
      "ud-1.0.bin", "#!/bin/sh\n[ -s \"$1\" ] && [ -s \"$2\" ] || exit 3\n");

  ASSERT_EQ(Rehearse({container, "--scenarios", dir_ + "/fleet.json", "--jobs",
                      "2", "--json"}),
            2)
      << err_;
  EXPECT_TRUE(test::MatchesSchema("rehearse-fleet", out_));
  Json fleet;
  ASSERT_TRUE(test::ParseJsonObject(out_, &fleet)) << out_;
  ASSERT_EQ(fleet["scenarios"].size(), 2u);
  const Json& ran = fleet["scenarios"][0];
  EXPECT_EQ(ran["verdict"], "pass") << ran["reason"];
  EXPECT_EQ(ran["rootFreeBefore"], 24 * kMiB);
  const Json& deleted = ran["report"]["deleted"];
  EXPECT_NE(std::find(deleted.begin(), deleted.end(), "/var/log/messages.1.gz"),
            deleted.end())
      << deleted.dump();
  const Json& refused = fleet["scenarios"][1];
  EXPECT_EQ(refused["verdict"], "error");
  const std::string reason = refused["reason"];
  EXPECT_NE(reason.find(dir_ + "/lie.json: entry "), std::string::npos)
      << reason;
  EXPECT_NE(reason.find("\"/var/log/../../etc/shadow\" is not a plain "
                        "absolute path"),
            std::string::npos)
      << reason;
}

}  // namespace
}  // namespace vemo
