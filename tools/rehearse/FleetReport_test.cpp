#include "tools/rehearse/FleetReport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/ToolText.h"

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

}  // namespace
}  // namespace tools
}  // namespace vemo
