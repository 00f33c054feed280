// A captured device state made into a scenario, and each way a manifest
// that cannot be a device's state is refused.
#include "tools/rehearse/StateManifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/JsonChecks.h"
#include "testing/ScratchDir.h"
#include "testing/TestFiles.h"

namespace vemo {
namespace {

using test::Json;
using tools::ApplyStateManifest;

// The tests start from one valid manifest, change single fields of it, and give its text to
// ApplyStateManifest with a scenario that is still at its defaults; they then check either the
// planted files or the error text. Status makes one entry and Manifest puts the entries into a
// whole. The tests reach entries and roots by index, so the order of the lists in Manifest is
// shared by all of them: a new entry belongs at the end, or the indexes must move with it. Reading
// from disk through LoadStateManifest is tested last, with files in a scratch folder.
constexpr std::uint64_t kMiB = 1u << 20;

// An entry whose status was read. It carries no device or inode, so nothing ties it to another
// entry; a test that needs two names of one file adds both fields. The mode is stored as a plain
// number, so 0640 stands in the JSON as 416.
Json Status(const std::string& path, const std::string& type,
            std::uint64_t size, unsigned mode) {
  return Json{
      {"path", path},  {"type", type}, {"size", size}, {"mode", mode},
      {"uid", 0},      {"gid", 0},     {"nlink", 1},   {"mtime", 1500000000},
      {"mtimeNsec", 0}};
}

// A small manifest as device-state writes one.
Json Manifest() {
  Json roots = Json::array();
  // The last path is the one extra root allowed beside the fixed ones. It stands at index 5, where
  // a refusal case replaces it, and while it is there any further unknown root is one too many.
  for (const char* path : {"/etc/upgrade_started", "/tmp/ramdisk", "/var/log",
                           "/lib/modules", "/etc/fstab", "/opt/wdfeeder"}) {
    roots.push_back({{"path", path}, {"present", true}});
  }
  Json link = Status("/var/log/current", "symlink", 9, 0777);
  link["target"] = "syslog.1.gz";
  Json home = Status("/var/log/messages.1.gz", "file", 5000, 0640);
  // The two ids differ, so a reader that swapped owner and group would fail the checks.
  home["uid"] = 1000;
  home["gid"] = 100;
  // The sizes leave exact amounts in use, which the limits are tested against: 32 - 20 = 12 MiB
  // (12582912 bytes) on "/", and 4096 bytes on the RAM disk. Entries 6 (no status) and 7 (the
  // fstab) are not planted; as they come last, entries 0 to 5 keep their index in scenario.files.
  return Json{
      {"schemaVersion", 1},
      {"copiesContents", false},
      {"kernel", {{"text", "Linux version 2.6.35.3 (x)\n"}}},
      {"fileSystems",
       {{{"path", "/"},
         {"size", 32 * kMiB},
         {"free", 20 * kMiB},
         {"blockSize", 4096}},
        {{"path", "/tmp/ramdisk"},
         {"size", 16 * kMiB},
         {"free", 16 * kMiB - 4096},
         {"blockSize", 4096}}}},
      {"ramDiskFstab", {{"entries", Json::array()}}},
      {"entries",
       {Status("/tmp/ramdisk", "directory", 60, 0755),
        Status("/tmp/ramdisk/udold", "file", 100, 0600),
        Status("/var/log", "directory", 80, 0755),
        home,
        link,
        Status("/var/log/pipe", "fifo", 0, 0620),
        {{"path", "/var/log/private"},
         {"error", "Couldn't read the status of /var/log/private: error: x"}},
        Status("/etc/fstab", "file", 40, 0644)}},
      {"roots", roots},
      {"entryCount", 8}};
}

TEST(StateManifestTest, BecomesTheDeviceItDescribes) {
  sim::Scenario scenario;
  std::string error;
  ASSERT_TRUE(
      ApplyStateManifest(Manifest().dump(), "m.json", &scenario, &error))
      << error;
  EXPECT_EQ(scenario.kernelVersion, "Linux version 2.6.35.3 (x)\n");
  EXPECT_EQ(scenario.rootSize, 32 * kMiB);
  // Asserted, not just expected, because the next line dereferences the optional.
  ASSERT_TRUE(scenario.freeBytes.has_value());
  EXPECT_EQ(*scenario.freeBytes, 20 * kMiB);
  EXPECT_EQ(scenario.ramDiskSize, 16 * kMiB);
  // The unreadable entry and the fstab are left to the simulator.
  ASSERT_EQ(scenario.files.size(), 6u);
  const sim::PlantedFile& archive = scenario.files[3];
  EXPECT_EQ(archive.path, "/var/log/messages.1.gz");
  EXPECT_EQ(archive.kind, sim::PlantedFile::Kind::kFile);
  EXPECT_EQ(archive.size, 5000u);
  // The size stands on its own: 5000 bytes are planted though no contents are given.
  EXPECT_EQ(archive.contents, "");
  EXPECT_EQ(archive.mode, 0640u);
  EXPECT_EQ(archive.uid, 1000u);
  EXPECT_EQ(archive.gid, 100u);
  EXPECT_EQ(archive.mtime, 1500000000);
  EXPECT_EQ(scenario.files[4].kind, sim::PlantedFile::Kind::kSymlink);
  EXPECT_EQ(scenario.files[4].target, "syslog.1.gz");
  EXPECT_EQ(scenario.files[5].kind, sim::PlantedFile::Kind::kFifo);
  EXPECT_EQ(scenario.files[0].kind, sim::PlantedFile::Kind::kDirectory);
}

TEST(StateManifestTest, ExactBytesComeFromTheHexForm) {
  Json manifest = Manifest();
  // The doubled backslash puts the four characters \xff into the path, as JSON text cannot hold
  // the lone byte 0xff. pathHex spells out the real bytes and must win over path.
  manifest["entries"][1]["path"] = "/tmp/ramdisk/ud\\xff";
  manifest["entries"][1]["pathHex"] = "2f746d702f72616d6469736b2f7564ff";
  sim::Scenario scenario;
  std::string error;
  ASSERT_TRUE(ApplyStateManifest(manifest.dump(), "m.json", &scenario, &error))
      << error;
  EXPECT_EQ(scenario.files[1].path, "/tmp/ramdisk/ud\xff");
}

TEST(StateManifestTest, NamesOfOneFileAreOneFileAgain) {
  Json manifest = Manifest();
  // 12 MiB are in use on "/": two names of one 8 MiB file fit, two files
  // would not.
  for (const char* name : {"/var/log/a", "/var/log/b"}) {
    // Equal device and inode make the two entries one file, so its 8 MiB count once. The name
    // listed first becomes the file, and the later one a hard link to it.
    Json entry = Status(name, "file", 8 * kMiB, 0644);
    entry["nlink"] = 2;
    entry["device"] = 7;
    entry["inode"] = 42;
    manifest["entries"].push_back(entry);
  }
  sim::Scenario scenario;
  std::string error;
  ASSERT_TRUE(ApplyStateManifest(manifest.dump(), "m.json", &scenario, &error))
      << error;
  ASSERT_EQ(scenario.files.size(), 8u);
  EXPECT_EQ(scenario.files[6].kind, sim::PlantedFile::Kind::kFile);
  EXPECT_EQ(scenario.files[6].size, 8 * kMiB);
  EXPECT_EQ(scenario.files[7].kind, sim::PlantedFile::Kind::kHardLink);
  EXPECT_EQ(scenario.files[7].path, "/var/log/b");
  EXPECT_EQ(scenario.files[7].target, "/var/log/a");

  // With another inode the names are two files of 8 MiB each, and 16 MiB exceed the 12 MiB in use.
  manifest["entries"].back()["inode"] = 43;
  // A new scenario, since the files of a manifest are appended to those already there.
  sim::Scenario apart;
  EXPECT_FALSE(ApplyStateManifest(manifest.dump(), "m.json", &apart, &error));
  EXPECT_NE(error.find("more than the 12582912"), std::string::npos) << error;
}

TEST(StateManifestTest, RefusesWhatCannotBeADevicesState) {
  // One false statement: its label in the trace, the edit that makes it, and a part of the error
  // it must cause.
  struct Case {
    const char* what;
    std::function<void(Json&)> lie;
    const char* error;
  };
  // The numbers lie just past what Manifest allows: 13 MiB where 12 are in use, 8192 bytes where
  // 4096 are, one byte more than whole pages, and mode 010000 after 07777.
  const std::vector<Case> cases = {
      {"another version", [](Json& m) { m["schemaVersion"] = 2; },
       "not a device-state manifest of schemaVersion 1"},
      {"no kernel text",
       [](Json& m) {
         m["kernel"] = {{"error", "Couldn't open"}};
       },
       "no kernel text"},
      {"a name ..",
       [](Json& m) { m["entries"][3]["path"] = "/var/log/../../etc/passwd"; },
       "is not a plain absolute path"},
      {"a name .", [](Json& m) { m["entries"][3]["path"] = "/var/log/./x"; },
       "is not a plain absolute path"},
      {"an empty name", [](Json& m) { m["entries"][3]["path"] = "/var//log"; },
       "is not a plain absolute path"},
      {"a relative path",
       [](Json& m) { m["entries"][3]["path"] = "var/log/x"; },
       "is not a plain absolute path"},
      {"a NUL in the exact bytes",
       [](Json& m) { m["entries"][3]["pathHex"] = "2f7661722f6c6f672f0078"; },
       "is not a plain absolute path"},
      {"outside the roots",
       [](Json& m) { m["entries"][3]["path"] = "/bin/sh"; },
       "/bin/sh lies below no captured root"},
      {"a second extra root",
       [](Json& m) {
         m["roots"].push_back({{"path", "/bin"}, {"present", true}});
       },
       "the root /bin is none that device-state captures"},
      {"a root in /proc", [](Json& m) { m["roots"][5]["path"] = "/proc/self"; },
       "the root /proc/self is none that device-state captures"},
      {"twice", [](Json& m) { m["entries"][3]["path"] = "/tmp/ramdisk/udold"; },
       "/tmp/ramdisk/udold is given twice"},
      {"past the root's size",
       [](Json& m) { m["entries"][3]["size"] = 13 * kMiB; },
       "bytes on \"/\", more than the 12582912 of its 33554432 bytes"},
      {"past the RAM disk's size",
       [](Json& m) { m["entries"][1]["size"] = 8192; },
       "bytes of the RAM disk, more than the 4096 that are in use"},
      {"more free than size",
       [](Json& m) { m["fileSystems"][0]["free"] = 64 * kMiB; },
       "more free than the size of /"},
      {"free not in pages",
       [](Json& m) { m["fileSystems"][0]["free"] = 20 * kMiB + 1; },
       "is not a whole number of 4096-byte pages"},
      {"a device node", [](Json& m) { m["entries"][5]["type"] = "charDevice"; },
       "is a charDevice, which a simulated device cannot hold"},
      {"an owner past the device's ids",
       [](Json& m) { m["entries"][3]["uid"] = 70000; },
       "outside the device's ids 0-65535"},
      {"a link without a target",
       [](Json& m) { m["entries"][4].erase("target"); },
       "is a link without a target"},
      {"a mode past 07777", [](Json& m) { m["entries"][3]["mode"] = 010000; },
       "has no valid mode"},
      {"no status", [](Json& m) { m["entries"][3].erase("mtime"); },
       "lacks its status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json manifest = Manifest();
    // Applied to a fresh manifest, so that each case holds a single lie and cannot be refused for
    // an earlier one.
    c.lie(manifest);
    sim::Scenario scenario;
    const sim::Scenario before = scenario;
    std::string error;
    EXPECT_FALSE(
        ApplyStateManifest(manifest.dump(), "m.json", &scenario, &error));
    // rfind from position 0 can match only at the start, so this demands the prefix.
    EXPECT_EQ(error.rfind("m.json: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // A refusal must leave the scenario as it was, even when the lie is found late.
    EXPECT_TRUE(scenario.files.empty());
    EXPECT_EQ(scenario.rootSize, before.rootSize);
  }
}

TEST(StateManifestTest, RefusesMoreEntriesThanACaptureHolds) {
  Json manifest = Manifest();
  Json& entries = manifest["entries"];
  // Stops at 100001 entries, one past the limit. The names differ and fifos have size 0, so
  // neither a duplicate nor lack of space can be the reason for the refusal.
  for (int i = 0; entries.size() <= 100000; ++i) {
    entries.push_back(
        Status("/var/log/f" + std::to_string(i), "fifo", 0, 0644));
  }
  sim::Scenario scenario;
  std::string error;
  EXPECT_FALSE(
      ApplyStateManifest(manifest.dump(), "m.json", &scenario, &error));
  EXPECT_EQ(error,
            "m.json: 100001 entries, more than the 100000 a device's capture "
            "holds");
}

TEST(StateManifestTest, ReadsAFileAndRefusesOneTooLargeToBeAManifest) {
  test::ScratchDir dir;
  test::WriteFile(dir.File("state.json"), Manifest().dump());
  sim::Scenario scenario;
  std::string error;
  EXPECT_TRUE(
      tools::LoadStateManifest(dir.File("state.json"), &scenario, &error))
      << error;
  EXPECT_EQ(scenario.files.size(), 6u);

  // One byte past the limit. The error must give the size, not complain about the JSON.
  test::MakeSparseFile(dir.File("huge.json"), tools::kMaxManifestBytes + 1);
  // Shared by the three refusals below; the check at the end shows that none of them planted a
  // file.
  sim::Scenario untouched;
  EXPECT_FALSE(
      tools::LoadStateManifest(dir.File("huge.json"), &untouched, &error));
  EXPECT_EQ(error, dir.File("huge.json") + ": 67108865 bytes, more than the " +
                       "67108864 a device's manifest takes");
  EXPECT_FALSE(
      tools::LoadStateManifest(dir.File("none.json"), &untouched, &error));
  EXPECT_NE(error.find("none.json"), std::string::npos) << error;
  test::WriteFile(dir.File("text.json"), "not json");
  EXPECT_FALSE(
      tools::LoadStateManifest(dir.File("text.json"), &untouched, &error));
  EXPECT_EQ(error, dir.File("text.json") + ": not one JSON object");
  EXPECT_TRUE(untouched.files.empty());
}

}  // namespace
}  // namespace vemo
