#include "tools/rehearse/Fleet.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace vemo {
namespace tools {
namespace {

using test::Json;
using test::ParseJsonObject;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const char kPassingValidator[] =
    "#!/bin/sh\n"
    "[ -s \"$1\" ] && [ -s \"$2\" ] || exit 3\n";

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

  // One test case per scenario, the reason as the message, the report as
  // its output.
  const test::ShellResult cases = test::Shell(
      "python3 -c 'import sys, xml.etree.ElementTree as t\n"
      "suite = t.parse(sys.argv[1]).getroot().find(\"testsuite\")\n"
      "print(suite.get(\"tests\"), suite.get(\"failures\"), "
      "suite.get(\"errors\"))\n"
      "for c in suite.findall(\"testcase\"):\n"
      "  bad = c.find(\"failure\") if c.find(\"failure\") is not None "
      "else c.find(\"error\")\n"
      "  print(c.get(\"name\"), bad.tag if bad is not None else \"ok\", "
      "\"Upg: V\" in c.find(\"system-out\").text if "
      "c.find(\"system-out\").text else False, sep=\"|\")' " +
      junit);
  ASSERT_EQ(cases.status, 0) << cases.out;
  EXPECT_EQ(cases.out,
            "6 2 1\n"
            "fresh|ok|True\n"
            "no room|failure|True\n"
            "renamed|failure|True\n"
            "archives|ok|True\n"
            "2.6.32|ok|True\n"
            "no plant|error|False\n");
  EXPECT_THAT(test::ReadFile(junit),
              HasSubstr("<failure type=\"not completed\" message=\"the "
                        "upgrade did not complete: Unable to sufficiently "
                        "cleanup the OS\"/>"));
}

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
    EXPECT_EQ(fleet["listed"], 5);
  }
  // The table: a row per scenario with its verdict, the counts, and why
  // one failed.
  EXPECT_EQ(Rehearse({container, "--scenarios", dir_ + "/fleet.json", "--shard",
                      "3/3", "--jobs", "1"}),
            1);
  EXPECT_THAT(out_, HasSubstr("on shard 3/3 of 5 scenarios of "));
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

// Every process the command started is gone once it ended, reparented
// orphans included: the test adopts them as a subreaper and reaps them.
::testing::AssertionResult NoProcessLeft() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid < 0 && errno == ECHILD) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "a process it started still runs";
    }
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(FleetTest, InterruptedRehearsalRemovesItsScratchAndEndsItsProcesses) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string container =
      WriteContainer("ud-1.0.bin", "#!/bin/sh\nsleep 60\n");
  test::WriteFile(dir_ + "/fleet.json",
                  R"({"scenarios": [{"name": "a"}, {"name": "b"}]})");
  const std::string tmp = dir_ + "/tmp";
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
      for (std::string& arg : args) argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Interrupted once a device of its runs: its folder is in the scratch.
    const test::ShellResult started = test::Shell(
        "for i in $(seq 200); do ls -d '" + tmp +
        "'/upgrade-tool-rehearse.*/0/vemo-sim.* >/dev/null 2>&1 && exit 0; "
        "sleep 0.05; done; exit 1");
    EXPECT_EQ(started.status, 0) << "no device started";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(kill(tool, c.signo), 0);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << status;
    EXPECT_TRUE(NoProcessLeft());
    EXPECT_EQ(test::Shell("ls -A '" + tmp + "'").out, "");
  }
}

}  // namespace
}  // namespace tools
}  // namespace vemo
