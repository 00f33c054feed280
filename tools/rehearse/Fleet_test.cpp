#include "tools/rehearse/Fleet.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/JsonChecks.h"
#include "testing/RehearseFixture.h"
#include "testing/Shell.h"
#include "testing/SimTesting.h"
#include "testing/TestFiles.h"
#include "tools/ToolVersion.h"
#include "tools/rehearse/FleetReport.h"
#include "tools/rehearse/MemoryCap.h"

namespace vemo {
namespace tools {
namespace {

using test::RehearseFixture;

using test::Json;
using test::ParseJsonObject;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Exits 3 unless both of its arguments name files that exist and are not empty.
const char kPassingValidator[] =
    "#!/bin/sh\n"
    "[ -s \"$1\" ] && [ -s \"$2\" ] || exit 3\n";

// The JUnit file at `path`: its counts ("TESTS FAILURES ERRORS"), then each
// test case as CLASSNAME|NAME|VERDICT|PROPERTIES|BODY, VERDICT being ok,
// failure or error, PROPERTIES each NAME=VALUE, and BODY "message+report"
// when the failure's body is its message, a blank line and the case's
// output, "message" when it is the message alone.
std::string JunitCases(const std::string& path) {
  const test::ShellResult cases = test::Shell(
      "python3 -c '" + std::string(R"(import sys, xml.etree.ElementTree as t
suite = t.parse(sys.argv[1]).getroot().find("testsuite")
print(suite.get("tests"), suite.get("failures"), suite.get("errors"))
for c in suite.findall("testcase"):
  bad = c.find("failure") if c.find("failure") is not None else c.find("error")
  props = " ".join(p.get("name") + "=" + p.get("value")
                   for p in c.find("properties"))
  out = c.find("system-out").text or ""
  if bad is None: body = "-"
  elif out and bad.text == bad.get("message") + "\n\n" + out:
    body = "message+report"
  elif bad.text == bad.get("message"): body = "message"
  else: body = repr(bad.text)
  verdict = bad.tag if bad is not None else "ok"
  print(c.get("classname"), c.get("name"), verdict, props, body, sep="|")
)") + "' '" +
      path + "'");
  EXPECT_EQ(cases.status, 0) << cases.out;
  return cases.out;
}

// The properties a case of `container` carries, as JunitCases prints them.
std::string Properties(const std::string& container,
                       const std::string& upgraderMd5, const char* group,
                       const std::string& shard = "1/1") {
  const std::string md5 = test::Shell("md5sum '" + container + "'").out;
  return std::string("toolVersion=") + kToolVersion +
         " toolCommit=" + kToolCommit + " containerMd5=" + md5.substr(0, 32) +
         " upgraderMd5=" + upgraderMd5 + " shard=" + shard + " group=" + group;
}

// Adds to the fixture what these tests share: the simulator requirement, folder permissions and a
// parser for the printed JSON.
class FleetTest : public RehearseFixture {
 protected:
  void SetUp() override {
    VEMO_REQUIRE_SIMULATOR();
    // The devices' ids must pass through the folders above their own.
    chmod(dir_.c_str(), 0755);
  }

  // The JSON object that the last Rehearse printed.
  Json Object() {
    Json object;
    // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_TRUE(ParseJsonObject(out_, &object)) << out_ << err_;
    return object;
  }
};

// Each scenario as a command line of its own, and the same as a list entry.
struct Device {
  const char* name;
  std::vector<std::string> args;
  const char* entry;
};

TEST_F(FleetTest, VerdictsInParallelEqualThoseOfEachScenarioAlone) {
  const std::string container = WriteContainer("ud-1.0.bin", kPassingValidator);
  const std::string logs = dir_ + "/logs";
  ASSERT_EQ(test::Shell("mkdir -p '" + logs + "/var/log'").status, 0);
  test::WriteFile(logs + "/var/log/messages.1.gz", std::string(8192, 0));
  const Device devices[] = {
      {"fresh", {}, R"({"name": "fresh"})"},
      {"no room", {"--free", "1M"}, R"({"name": "no room", "free": "1M"})"},
      {"renamed",
       {"--name", "x-1.0.bin"},
       R"({"name": "renamed", "containerName": "x-1.0.bin"})"},
      {"archives",
       {"--plant", logs, "--free", "26210304"},
       R"({"name": "archives", "plant": "logs", "free": 26210304})"},
      {"2.6.32",
       {"--kernel", "Linux version 2.6.32.1 (b) #1\n", "--root-size", "40M"},
       R"({"name": "2.6.32", "kernel": "Linux version 2.6.32.1 (b) #1\n",)"
       R"( "rootSize": 41943040})"},
      {"no plant",
       {"--plant", dir_ + "/nowhere"},
       R"({"name": "no plant", "plant": "nowhere"})"},
  };
  std::string list = "{\"scenarios\": [";
  for (const Device& device : devices) {
    list += std::string(&device == devices ? "" : ", ") + device.entry;
  }
  list += "]}";
  test::WriteFile(dir_ + "/fleet.json", list);
  ASSERT_TRUE(test::MatchesSchema("rehearse-scenarios", list));

  const std::string junit = dir_ + "/junit.xml";
  ASSERT_EQ(Rehearse({container, "--scenarios", dir_ + "/fleet.json", "--jobs",
                      "3", "--json", "--junit", junit}),
            2)
      << err_;
  EXPECT_TRUE(test::MatchesSchema("rehearse-fleet", out_));
  const Json fleet = Object();
  EXPECT_EQ(fleet["passed"], 3);
  EXPECT_EQ(fleet["failed"], 2);
  EXPECT_EQ(fleet["errors"], 1);
  const Json& runs = fleet["scenarios"];
  ASSERT_EQ(runs.size(), std::size(devices));

  for (std::size_t i = 0; i < std::size(devices); ++i) {
    const Device& device = devices[i];
    std::vector<std::string> args = {container, "--json"};
    args.insert(args.end(), device.args.begin(), device.args.end());
    const int alone = Rehearse(args);
    const Json single = Object();
    const Json& run = runs[i];
    SCOPED_TRACE(device.name);
    EXPECT_EQ(run["name"], device.name);
    EXPECT_EQ(run["toolExit"], alone);
    EXPECT_EQ(run["verdict"], alone == 0   ? "pass"
                              : alone == 1 ? "fail"
                                           : "error");
    for (const char* key :
         {"exitStatus", "validatorStatus", "rootFreeBefore", "rootFreeAfter"}) {
      EXPECT_EQ(run[key], single.value(key, Json())) << key;
    }
    if (alone == 2) {
      EXPECT_EQ(run["reason"], single["error"]);
      continue;
    }
    // The whole report is the one rehearse prints, the time aside.
    for (const char* key : {"meaning", "syslog", "deleted", "warnings"}) {
      EXPECT_EQ(run["report"][key], single[key]) << key;
    }
  }
  EXPECT_THAT(runs[1]["reason"].get<std::string>(),
              HasSubstr("Unable to sufficiently cleanup the OS"));
  EXPECT_THAT(runs[2]["reason"].get<std::string>(),
              HasSubstr("Unable to locate upgrade file; the container's name "
                        "in the RAM disk, \"x-1.0.bin\", does not begin with "
                        "\"ud\": the run takes only an entry whose name "
                        "begins with \"ud\" and will not find it"));
  EXPECT_THAT(runs[3]["report"]["deleted"], Contains("/var/log/messages.1.gz"));

  // One test case per scenario, named by the container's file name, the
  // reason as the message, the reason and the report as the body.
  const std::string upgrader =
      runs[0]["report"]["upgrader"]["md5"].get<std::string>();
  EXPECT_EQ(upgrader.size(), 32u);
  const struct {
    const char* name;
    const char* verdict;
    std::string properties;
    const char* body;
  } junitCases[] = {
      {"fresh", "ok", Properties(container, upgrader, "installed"), "-"},
      {"no room", "failure", Properties(container, upgrader, "refusedForSpace"),
       "message+report"},
      {"renamed", "failure", Properties(container, upgrader, "failed"),
       "message+report"},
      {"archives", "ok",
       Properties(container, upgrader, "installedAfterCleanup"), "-"},
      {"2.6.32", "ok", Properties(container, upgrader, "installed"), "-"},
      {"no plant", "error", Properties(container, "", "failed"), "message"},
  };
  std::string expected = "6 2 1\n";
  for (const auto& c : junitCases) {
    expected += std::string("ud-1.0.bin|") + c.name + "|" + c.verdict + "|" +
                c.properties + "|" + c.body + "\n";
  }
  EXPECT_EQ(JunitCases(junit), expected);
  EXPECT_THAT(test::ReadFile(junit),
              HasSubstr("<failure type=\"not completed\" message=\"the "
                        "upgrade did not complete: Unable to sufficiently "
                        "cleanup the OS\">the upgrade did not complete: "
                        "Unable to sufficiently cleanup the OS\n\n"));
}

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kRequired = 25 * kMiB;  // the runner's room on "/"

// A manifest as device-state writes one: a root of 64 MiB with `free`
// bytes free, and `archives` (path, size) in its log folders.
Json Manifest(
    std::uint64_t free,
    const std::vector<std::pair<std::string, std::uint64_t>>& archives) {
  const auto status = [](const std::string& path, const char* type,
                         std::uint64_t size, unsigned mode) {
    return Json{
        {"path", path},  {"type", type}, {"size", size}, {"mode", mode},
        {"uid", 0},      {"gid", 0},     {"nlink", 1},   {"mtime", 1500000000},
        {"mtimeNsec", 0}};
  };
  Json roots = Json::array();
  for (const char* path : {"/etc/upgrade_started", "/tmp/ramdisk", "/var/log",
                           "/home/logs", "/opt/wdfeeder"}) {
    roots.push_back({{"path", path}, {"present", true}});
  }
  Json entries = {status("/tmp/ramdisk", "directory", 40, 0755),
                  status("/var/log", "directory", 40, 0755),
                  status("/home/logs", "directory", 40, 0755)};
  for (const auto& archive : archives) {
    entries.push_back(status(archive.first, "file", archive.second, 0640));
  }
  const std::size_t count = entries.size();
  return Json{{"schemaVersion", 1},
              {"copiesContents", false},
              {"kernel", {{"text", "Linux version 2.6.35.3 (field)\n"}}},
              {"fileSystems",
               {{{"path", "/"},
                 {"size", 64 * kMiB},
                 {"free", free},
                 {"blockSize", kPage}},
                {{"path", "/tmp/ramdisk"},
                 {"size", 16 * kMiB},
                 {"free", 16 * kMiB},
                 {"blockSize", kPage}}}},
              {"ramDiskFstab", {{"entries", Json::array()}}},
              {"entries", entries},
              {"roots", roots},
              {"entryCount", count}};
}

// A fleet captured in the field, as a folder of its manifests: devices with
// room to spare (their archives stay), devices whose old logs the cleanup
// must delete, devices too full even after it, and one manifest that lies.
// The groups are counted, the deletions summed and the shortfalls given
// exactly, in JSON, in the table and in the JUnit report.
TEST_F(FleetTest, AFolderOfManifestsIsGroupedByOutcome) {
  const std::string container = WriteContainer("ud-1.0.bin", kPassingValidator);
  const std::string fleet = dir_ + "/fleet";
  ASSERT_EQ(mkdir(fleet.c_str(), 0755), 0);
  const std::string messages = "/var/log/messages.1.gz";
  const std::string home = "/home/logs/log-00000.txt.gz";
  std::size_t installed = 0;
  std::vector<std::string> afterCleanup;
  std::uint64_t freed = 0;
  std::size_t onMessages = 0;
  std::size_t onHome = 0;
  std::uint64_t messagesBytes = 0;
  std::uint64_t homeBytes = 0;
  std::vector<std::pair<std::string, std::uint64_t>> refused;
  std::uint64_t short_ = 0;
  for (unsigned i = 0; i < 42; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "dev%02u", i);
    const std::uint64_t pages = 1 + i % 7;
    std::vector<std::pair<std::string, std::uint64_t>> archives;
    std::uint64_t free = 0;
    switch (i % 3) {
      case 0:  // room to spare: the archive is not touched
        free = kRequired + pages * kPage;
        archives = {{messages, 3 * kPage}};
        ++installed;
        break;
      case 1: {  // room only once every archive planted is gone
        // Two pages at the least, so that one less page free than the
        // archives hold still needs them all.
        archives = {{messages, (pages + 1) * kPage}};
        if (i % 2 == 1) archives.push_back({home, 2 * kPage});
        std::uint64_t bytes = 0;
        for (const auto& archive : archives) bytes += archive.second;
        free = kRequired - bytes + kPage;
        afterCleanup.push_back(name);
        freed += bytes;
        ++onMessages;
        messagesBytes += (pages + 1) * kPage;
        if (archives.size() == 2) {
          ++onHome;
          homeBytes += 2 * kPage;
        }
        break;
      }
      default: {  // too full: deleting the archive, when there is one, is
                  // not enough
        free = (2 + i % 5) * kMiB;
        std::uint64_t bytes = 0;
        if (i % 2 == 0) {
          archives = {{messages, pages * kPage}};
          bytes = pages * kPage;
        }
        refused.push_back({name, kRequired - free - bytes});
        short_ += kRequired - free - bytes;
        break;
      }
    }
    test::WriteFile(fleet + "/" + name + ".json",
                    Manifest(free, archives).dump());
  }
  // The lie: a path outside the captured roots.
  Json lie = Manifest(kRequired, {});
  lie["entries"].push_back(lie["entries"].back());
  lie["entries"].back()["path"] = "/etc/shadow";
  test::WriteFile(fleet + "/liar.json", lie.dump());
  test::WriteFile(fleet + "/README", "captured 2026-12-01\n");
  ASSERT_TRUE(test::MatchesSchema("device-state",
                                  test::ReadFile(fleet + "/dev01.json")));

  const std::string junit = dir_ + "/junit.xml";
  ASSERT_EQ(Rehearse({container, "--scenarios", fleet, "--jobs", "8", "--json",
                      "--junit", junit}),
            2)
      << err_;
  EXPECT_TRUE(test::MatchesSchema("rehearse-fleet", out_));
  const Json report = Object();
  ASSERT_EQ(report["scenarios"].size(), 43u);
  EXPECT_EQ(report["scenarios"][0]["name"], "dev00");
  EXPECT_EQ(report["scenarios"][42]["name"], "liar");
  const Json& groups = report["groups"];
  EXPECT_EQ(groups["installed"]["count"], installed) << groups.dump(1);
  EXPECT_EQ(groups["installedAfterCleanup"]["count"], afterCleanup.size());
  EXPECT_EQ(groups["installedAfterCleanup"]["scenarios"], Json(afterCleanup));
  EXPECT_EQ(groups["installedAfterCleanup"]["bytesFreed"], freed);
  EXPECT_EQ(
      groups["installedAfterCleanup"]["deleted"],
      Json::parse("[{\"path\": \"" + home +
                  "\", \"devices\": " + std::to_string(onHome) +
                  ", \"bytes\": " + std::to_string(homeBytes) +
                  "}, {\"path\": \"" + messages +
                  "\", \"devices\": " + std::to_string(onMessages) +
                  ", \"bytes\": " + std::to_string(messagesBytes) + "}]"));
  EXPECT_EQ(groups["refusedForSpace"]["count"], refused.size());
  EXPECT_EQ(groups["refusedForSpace"]["bytesShort"], short_);
  Json shorts = Json::array();
  for (const auto& device : refused) {
    shorts.push_back({{"name", device.first}, {"bytesShort", device.second}});
  }
  EXPECT_EQ(groups["refusedForSpace"]["scenarios"], shorts);
  EXPECT_EQ(groups["failed"]["count"], 1);
  ASSERT_EQ(groups["failed"]["reasons"].size(), 1u);
  EXPECT_EQ(groups["failed"]["reasons"][0]["scenarios"], Json({"liar"}));
  EXPECT_EQ(groups["failed"]["reasons"][0]["reason"],
            report["scenarios"][42]["reason"]);
  EXPECT_THAT(report["scenarios"][42]["reason"].get<std::string>(),
              HasSubstr(fleet + "/liar.json"));
  // Each captured device takes its 64 MiB root, the runner's 45 MiB RAM
  // disk (more than its own 16) and its processes; the liar, whose sizes
  // are never built, counts with the defaults' 64 MiB RAM disk.
  const Json& memory = report["memory"];
  EXPECT_EQ(memory["perDevice"], (64 + 64 + 128) * kMiB);
  EXPECT_EQ(memory["jobsAsked"], 8);
  const unsigned int fit = DevicesThatFit(
      memory["available"].get<std::uint64_t>(), (64 + 64 + 128) * kMiB);
  EXPECT_EQ(memory["fit"], fit);
  EXPECT_EQ(report["jobs"], std::min(8u, fit));
  EXPECT_EQ(memory["lowered"], fit < 8);

  // Each case names its group.
  const std::string cases = JunitCases(junit);
  EXPECT_THAT(cases, HasSubstr("ud-1.0.bin|dev00|ok|"));
  for (const char* item :
       {"|dev00|ok|", "|dev01|ok|", "|dev02|failure|", "|liar|error|"}) {
    EXPECT_THAT(cases, HasSubstr(item));
  }
  for (const auto& c : {std::make_pair("dev00", "installed"),
                        std::make_pair("dev01", "installedAfterCleanup"),
                        std::make_pair("dev02", "refusedForSpace"),
                        std::make_pair("liar", "failed")}) {
    EXPECT_THAT(cases,
                ::testing::ContainsRegex(std::string("\\|") + c.first +
                                         "\\|[^\n]* group=" + c.second + "\\|"))
        << c.first;
  }

  // The table's section of the same groups, on one shard.
  EXPECT_EQ(Rehearse({container, "--scenarios", fleet, "--jobs", "8", "--shard",
                      "2/3"}),
            0)
      << err_;
  // Shard 2 of 3 holds dev01, dev04, ...: every device that needed the
  // cleanup, the messages archive and every other home log.
  std::string expected =
      "\nby outcome:\n  installed: 0\n"
      "  installedAfterCleanup: " +
      std::to_string(afterCleanup.size()) + ", " + std::to_string(freed) +
      " bytes freed\n    " + home + ": on " + std::to_string(onHome) +
      " devices, " + std::to_string(homeBytes) + " bytes\n    " + messages +
      ": on " + std::to_string(onMessages) + " devices, " +
      std::to_string(messagesBytes) +
      " bytes\n  refusedForSpace: 0, 0 bytes short in "
      "all\n  failed: 0\n";
  EXPECT_THAT(out_, ::testing::EndsWith(expected));
  EXPECT_THAT(out_, ::testing::ContainsRegex(
                        "\nmemory: [0-9]+ MiB available, at most 237 MiB a "
                        "device, [0-9]+ fit in 70%"));
}

// A device as large as no machine holds runs alone, and the heading says
// that memory lowered the jobs asked for.
TEST_F(FleetTest, MemoryLowersTheDevicesAtOnce) {
  const std::string container = WriteContainer("ud-1.0.bin", kPassingValidator);
  test::WriteFile(dir_ + "/fleet.json",
                  R"({"scenarios": [{"name": "vast", "rootSize": "1000G"},
                      {"name": "small"}]})");
  ASSERT_EQ(Rehearse({container, "--scenarios", dir_ + "/fleet.json", "--jobs",
                      "2", "--json"}),
            0)
      << err_;
  EXPECT_TRUE(test::MatchesSchema("rehearse-fleet", out_));
  const Json fleet = Object();
  EXPECT_EQ(fleet["jobs"], 1);
  EXPECT_EQ(fleet["memory"]["perDevice"], (1000 << 10) * kMiB + 192 * kMiB);
  EXPECT_EQ(fleet["memory"]["fit"], 1);
  EXPECT_EQ(fleet["memory"]["jobsAsked"], 2);
  EXPECT_EQ(fleet["memory"]["lowered"], true);
  EXPECT_EQ(fleet["passed"], 2);
  EXPECT_EQ(
      Rehearse({container, "--scenarios", dir_ + "/fleet.json", "--jobs", "2"}),
      0);
  EXPECT_THAT(out_, HasSubstr(", 1 at a time\nmemory: "));
  EXPECT_THAT(out_, HasSubstr(" MiB available, at most 1024192 MiB a device, "
                              "1 fit in 70%: memory lowered 2 at a time to "
                              "1\n"));
}

// What a CI workspace meets: one list, two containers, two reports merged. Each
// case is told apart by its container, and says which container ran.
TEST_F(FleetTest, TwoContainersOnOneListGiveCasesOfTheirOwn) {
  const std::string good = WriteContainer("ud-1.0.bin", kPassingValidator);
  const std::string bad = WriteContainer("ud-2.0.bin", "#!/bin/sh\nexit 3\n");
  test::WriteFile(dir_ + "/fleet.json",
                  R"({"scenarios": [{"name": "a"}, {"name": "b"}]})");
  struct Case {
    std::string container;
    int exit;
    const char* verdict;
    const char* body;
    const char* group;
  } const cases[] = {
      {good, 0, "ok", "-", "installed"},
      {bad, 1, "failure", "message+report", "failed"},
  };
  std::string merged;
  std::string expected;
  for (const Case& c : cases) {
    const std::string junit = c.container + ".xml";
    EXPECT_EQ(Rehearse({c.container, "--scenarios", dir_ + "/fleet.json",
                        "--json", "--junit", junit}),
              c.exit)
        << err_;
    const Json fleet = Object();
    const std::string name = c.container.substr(dir_.size() + 1);
    const std::string upgrader =
        fleet["scenarios"][0]["report"]["upgrader"]["md5"].get<std::string>();
    const std::string tail = std::string("|") + c.verdict + "|" +
                             Properties(c.container, upgrader, c.group) + "|" +
                             c.body + "\n";
    expected += "2 " + std::to_string(c.exit * 2) + " 0\n" + name + "|a" +
                tail + name + "|b" + tail;
    merged += JunitCases(junit);
  }
  EXPECT_EQ(merged, expected);
}

// Five scenarios in three shards come out uneven, 2, 2 and 1, so a slip in the division would show
// as a missing or repeated name.
TEST_F(FleetTest, ShardsShareTheListWithoutOverlapAndTheTableShowsEachRow) {
  const std::string container = WriteContainer("ud-1.0.bin", kPassingValidator);
  test::WriteFile(dir_ + "/fleet.json",
                  R"({"scenarios": [{"name": "a"}, {"name": "b"},
                      {"name": "c", "free": "1M"}, {"name": "d"},
                      {"name": "e"}]})");
  struct Case {
    const char* shard;
    int exit;
    std::vector<std::string> names;
  } const cases[] = {
      {"1/3", 0, {"a", "d"}},
      {"2/3", 0, {"b", "e"}},
      {"3/3", 1, {"c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rehearse({container, "--scenarios", dir_ + "/fleet.json",
                        "--shard", c.shard, "--json"}),
              c.exit)
        << c.shard << err_;
    const Json fleet = Object();
    std::vector<std::string> names;
    for (const Json& run : fleet["scenarios"]) names.push_back(run["name"]);
    EXPECT_THAT(names, ElementsAreArray(c.names)) << c.shard;
    // The length of the whole list, the same in each shard.
    EXPECT_EQ(fleet["listed"], 5);
  }
  // The table: a row per scenario with its verdict, the counts, and why
  // one failed.
  EXPECT_EQ(Rehearse({container, "--scenarios", dir_ + "/fleet.json", "--shard",
                      "3/3", "--jobs", "1"}),
            1);
  EXPECT_THAT(out_, HasSubstr("on shard 3/3 of 5 scenarios of "));
  // EXIT is the status of the run on the device, which is 0 here although the verdict is fail. The
  // "-" stands for a validator that gave no status, and 1048576 is the 1M of the scenario.
  EXPECT_THAT(out_, HasSubstr("SCENARIO  EXIT  VERDICT  VALIDATOR  FREE BEFORE"
                              "  FREE AFTER   TIME\n"
                              "c            0  fail             -      "
                              "1048576"));
  EXPECT_THAT(out_, HasSubstr("1 scenarios: 0 passed, 1 failed, 0 could not "
                              "be rehearsed\n  c: fail: the upgrade did not "
                              "complete: Unable to sufficiently cleanup the "
                              "OS\n"));
}

// The JUnit report is written as a container is: a link at its path is
// replaced, not followed, and a FIFO is refused before any rehearsal,
// without waiting for a reader.
TEST_F(FleetTest, JunitReplacesALinkAndRefusesAFifo) {
  const std::string container = WriteContainer("ud-1.0.bin", kPassingValidator);
  test::WriteFile(dir_ + "/fleet.json", R"({"scenarios": [{"name": "a"}]})");
  const std::string other = dir_ + "/other.xml";
  test::WriteFile(other, "another user's file\n");
  const std::string link = dir_ + "/link.xml";
  ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
  EXPECT_EQ(Rehearse({container, "--scenarios", dir_ + "/fleet.json", "--junit",
                      link}),
            0)
      << err_;
  EXPECT_EQ(test::ReadFile(other), "another user's file\n");
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_THAT(test::ReadFile(link), HasSubstr("<testcase "));

  const std::string fifo = dir_ + "/fifo.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(Rehearse({container, "--scenarios", dir_ + "/fleet.json", "--junit",
                      fifo}),
            2);
  EXPECT_THAT(err_, HasSubstr(fifo + ": it is not a regular file"));
  EXPECT_EQ(out_, "");
}

// A list that cannot be used leaves no old report to be published as this
// run's: its one error replaces it. No device runs, so no simulator is
// needed.
class FleetListTest : public RehearseFixture {};

TEST_F(FleetListTest, UnusableListReplacesTheOldJunitReport) {
  const std::string container = WriteContainer("ud-1.0.bin", kPassingValidator);
  const std::string list = dir_ + "/fleet.json";
  struct Case {
    const char* json;  // nullptr: no list at all
    std::string error;
  } const cases[] = {
      {"{\"scenarios\": [\n  {\"name\": \"a\"},\n  {\"name\": \"b\", \"free\": "
       "\"1M\",\n   \"free\": \"2M\"}]}",
       list + ":4:4: duplicate key \"free\""},
      {"{\n  \"scenarios\": [\n    {\"name\": \"a\",}\n  ]\n}",
       list + ":3:18: syntax error"},
      {nullptr, "open " + list},
  };
  const std::string junit = dir_ + "/junit.xml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    unlink(list.c_str());
    if (c.json != nullptr) test::WriteFile(list, c.json);
    test::WriteFile(junit,
                    "<testsuites><testsuite tests=\"1\"><testcase "
                    "classname=\"ud-1.0.bin\" name=\"a\"/></testsuite>"
                    "</testsuites>\n");
    EXPECT_EQ(Rehearse({container, "--scenarios", list, "--junit", junit}), 2);
    EXPECT_THAT(err_, HasSubstr(c.error));
    EXPECT_EQ(JunitCases(junit), "1 0 1\nud-1.0.bin|" + list + "|error|" +
                                     Properties(container, "", "failed") +
                                     "|message\n");
    EXPECT_THAT(test::ReadFile(junit), HasSubstr(XmlText(c.error)));
  }
}

// Every process the command started is gone once it ended, reparented
// orphans included: the test adopts them as a subreaper and reaps them.
::testing::AssertionResult NoProcessLeft() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // A positive pid is a child just reaped, and the loop goes on at once; 0 means that children
    // still run, so it sleeps 20 ms. Only ECHILD, no children left, is success.
    const pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid < 0 && errno == ECHILD) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "a process it started still runs";
    }
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(FleetTest, InterruptedRehearsalRemovesItsScratchAndEndsItsProcesses) {
  // Makes orphaned descendants children of this process instead of init's; without it
  // NoProcessLeft could not see them. It has to be set before the tool is forked.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The validator sleeps far longer than the 10 seconds NoProcessLeft allows, so one that outlived
  // the tool would be noticed and not simply end in time.
  const std::string container =
      WriteContainer("ud-1.0.bin", "#!/bin/sh\nsleep 60\n");
  test::WriteFile(dir_ + "/fleet.json",
                  R"({"scenarios": [{"name": "a"}, {"name": "b"}]})");
  const std::string tmp = dir_ + "/tmp";
  // A TMPDIR of its own lets the last check demand an empty folder, undisturbed by other programs'
  // files.
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  struct Case {
    int signo;
    std::vector<std::string> args;
  } const cases[] = {
      {SIGTERM, {}},
      {SIGINT, {"--scenarios", dir_ + "/fleet.json"}},
      {SIGHUP, {"--scenarios", dir_ + "/fleet.json", "--jobs", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signo));
    const pid_t tool = fork();
    ASSERT_GE(tool, 0);
    if (tool == 0) {
      setenv("TMPDIR", tmp.c_str(), 1);
      std::vector<std::string> args = {UPGRADE_TOOL_PATH, "rehearse",
                                       container};
      args.insert(args.end(), c.args.begin(), c.args.end());
      std::vector<char*> argv;
      // The pointers lead into args, so they are taken only after the last insertion, which could
      // have moved the strings.
      for (std::string& arg : args) argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execv(argv[0], argv.data());
      // Reached only when execv failed. _exit keeps the forked copy from running the test
      // program's exit handlers.
      _exit(127);
    }
    // Interrupted once a device of its runs: its folder is in the scratch.
    const test::ShellResult started = test::Shell(
        "for i in $(seq 200); do ls -d '" + tmp +
        "'/upgrade-tool-rehearse.*/0/vemo-sim.* >/dev/null 2>&1 && exit 0; "
        "sleep 0.05; done; exit 1");
    // The shell loop gives up after 200 waits of 0.05 s, about 10 seconds. EXPECT lets the test go
    // on even then, so the tool is still killed and reaped.
    EXPECT_EQ(started.status, 0) << "no device started";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(kill(tool, c.signo), 0);
    int status = 0;
    // Waits for the tool by its pid before NoProcessLeft runs, which reaps any child and would
    // discard the status.
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    // The tool has to die of the signal itself once it has cleaned up; an ordinary exit with some
    // status would not do.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << status;
    EXPECT_TRUE(NoProcessLeft());
    // ls -A lists hidden entries too, so nothing at all may be left in the folder.
    EXPECT_EQ(test::Shell("ls -A '" + tmp + "'").out, "");
  }
}

}  // namespace
}  // namespace tools
}  // namespace vemo
