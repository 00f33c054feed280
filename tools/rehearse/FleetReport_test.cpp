#include "tools/rehearse/FleetReport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/ToolText.h"
#include "tools/rehearse/FleetGroups.h"

namespace vemo {
namespace tools {
namespace {

ScenarioRun Passed(const std::string& name) {
  ScenarioRun run;
  run.name = name;
  run.toolExit = 0;
  run.runnerExit = 0;
  run.validatorStatus = 0;
  run.freeBefore = 1048576;
  run.freeAfter = 2097152;
  run.elapsed = std::chrono::milliseconds(1200);
  return run;
}

// Names of the same width in columns but not in bytes (precomposed and
// combining accents, wide ideographs) keep every column of the table in
// line: padding by bytes would push the accented rows left.
TEST(FleetTableTest, PadsByDisplayWidth) {
  FleetHeading heading;
  heading.container = "ud.bin";
  heading.scenarios = "fleet.json";
  heading.listed = 4;
  const std::vector<std::string> names = {
      "shelf-01", "caf\xc3\xa9-01", "cafe\xcc\x81-01", "\xe6\xa3\x9a-0001"};
  std::vector<ScenarioRun> runs;
  for (const std::string& name : names) runs.push_back(Passed(name));
  std::ostringstream out;
  PrintFleetTable(heading, runs, out);
  std::istringstream lines(out.str());
  std::string line;
  std::vector<std::string> table;
  while (std::getline(lines, line)) {
    if (line.rfind("SCENARIO", 0) == 0 || !table.empty()) table.push_back(line);
    if (table.size() == names.size() + 1) break;
  }
  ASSERT_EQ(table.size(), names.size() + 1) << out.str();
  // Each cell ends where its title does ("TIME" last, right-aligned): the
  // whole row is as wide as the title row, and its verdict starts under
  // "VERDICT".
  const std::string& titles = table[0];
  const std::size_t verdictColumn = titles.find("VERDICT");
  for (std::size_t i = 1; i < table.size(); ++i) {
    SCOPED_TRACE(table[i]);
    EXPECT_EQ(DisplayWidth(table[i]), DisplayWidth(titles));
    const std::size_t pass = table[i].find("pass");
    ASSERT_NE(pass, std::string::npos);
    EXPECT_EQ(DisplayWidth(table[i].substr(0, pass)), verdictColumn);
    EXPECT_EQ(table[i].rfind(names[i - 1], 0), 0u);
  }
}

ScenarioRun InGroup(const std::string& name, FleetGroup group,
                    std::vector<CleanupDeletion> cleanup = {},
                    std::uint64_t bytesShort = 0,
                    const std::string& reason = "") {
  ScenarioRun run = Passed(name);
  run.group = group;
  run.cleanup = std::move(cleanup);
  run.bytesShort = bytesShort;
  run.reason = reason;
  return run;
}

// Deletions are summed per path, in byte order, over the devices that
// installed after them only; a refused device's own count beside its
// shortfall. Failures go by reason, in the order first met.
TEST(GroupFleetTest, SumsEachGroupOverTheFleet) {
  const std::vector<ScenarioRun> runs = {
      InGroup("a", FleetGroup::kInstalled),
      InGroup("b", FleetGroup::kInstalledAfterCleanup,
              {{"/var/log/syslog.2.gz", 8192}, {"/lib/modules/2.6.35.3", 0}}),
      InGroup("c", FleetGroup::kRefusedForSpace,
              {{"/var/log/syslog.2.gz", 4096}}, 1000),
      InGroup("d", FleetGroup::kFailed, {}, 0, "why 1"),
      InGroup("e", FleetGroup::kInstalledAfterCleanup,
              {{"/var/log/syslog.2.gz", 4096}, {"/home/logs/x", 12288}}),
      InGroup("f", FleetGroup::kFailed, {}, 0, "why 2"),
      InGroup("g", FleetGroup::kRefusedForSpace, {}, 24),
      InGroup("h", FleetGroup::kFailed, {}, 0, "why 1"),
      InGroup("i", FleetGroup::kInstalled),
  };
  const FleetGroups groups = GroupFleet(runs);
  EXPECT_EQ(groups.installed, (std::vector<std::string>{"a", "i"}));
  EXPECT_EQ(groups.installedAfterCleanup, (std::vector<std::string>{"b", "e"}));
  std::string deleted;
  for (const FleetGroups::Deleted& path : groups.deleted) {
    deleted += path.path + " " + std::to_string(path.devices) + " " +
               std::to_string(path.bytes) + "\n";
  }
  EXPECT_EQ(deleted,
            "/home/logs/x 1 12288\n/lib/modules/2.6.35.3 1 0\n"
            "/var/log/syslog.2.gz 2 12288\n");
  EXPECT_EQ(groups.bytesFreed, 8192u + 4096u + 12288u);
  ASSERT_EQ(groups.refusedForSpace.size(), 2u);
  EXPECT_EQ(groups.refusedForSpace[0].name, "c");
  EXPECT_EQ(groups.refusedForSpace[0].bytes, 1000u);
  EXPECT_EQ(groups.refusedForSpace[1].name, "g");
  EXPECT_EQ(groups.bytesShort, 1024u);
  EXPECT_EQ(groups.failedCount, 3u);
  ASSERT_EQ(groups.failed.size(), 2u);
  EXPECT_EQ(groups.failed[0].reason, "why 1");
  EXPECT_EQ(groups.failed[0].names, (std::vector<std::string>{"d", "h"}));
  EXPECT_EQ(groups.failed[1].reason, "why 2");
  EXPECT_EQ(groups.failed[1].names, (std::vector<std::string>{"f"}));

  // The table's section says the same.
  FleetHeading heading;
  heading.listed = runs.size();
  std::ostringstream out;
  PrintFleetTable(heading, runs, out);
  const std::string text = out.str();
  EXPECT_EQ(text.substr(text.find("\nby outcome:\n")),
            "\nby outcome:\n"
            "  installed: 2\n"
            "  installedAfterCleanup: 2, 24576 bytes freed\n"
            "    /home/logs/x: on 1 device, 12288 bytes\n"
            "    /lib/modules/2.6.35.3: on 1 device, 0 bytes\n"
            "    /var/log/syslog.2.gz: on 2 devices, 12288 bytes\n"
            "  refusedForSpace: 2, 1024 bytes short in all\n"
            "    c: 1000 bytes short\n"
            "    g: 24 bytes short\n"
            "  failed: 3\n"
            "    2: why 1\n"
            "    1: why 2\n");
}

}  // namespace
}  // namespace tools
}  // namespace vemo
