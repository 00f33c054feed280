/*
 * Tests the loader of scenario lists together with the code around it: option parsing, XML
 * escaping, the JUnit report and the fleet's exit code. The list tests put real files and folders
 * into a scratch folder, load them through LoadScenarioList and compare the scenarios or the error
 * that come back. The other tests call their function straight with small inputs; only WriteJunit
 * goes through a file, which is read back as text. Many expectations pin exact wording or
 * positions, so a changed message or column in the tested code has to be changed here too.
 */
#include "tools/rehearse/ScenarioList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/ScratchDir.h"
#include "testing/TestFiles.h"
#include "tools/ToolVersion.h"
#include "tools/rehearse/FleetReport.h"
#include "tools/rehearse/RehearseOptions.h"

namespace vemo {
namespace tools {
namespace {

using test::ScratchDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a new fixture, and so its own scratch folder. Within one test scenarios_ and
// error_ live on from one load to the next, so a check for an untouched list must first put known
// content there.
class ScenarioListTest : public ::testing::Test {
 protected:
  // Overwrites the same fleet.json on each call, so one test can try many lists in turn. Relative
  // paths in the JSON resolve against the scratch folder, where that file lies.
  bool Load(const std::string& json, const RehearseOptions& defaults = {}) {
    test::WriteFile(path_, json);
    return LoadScenarioList(path_, defaults, &scenarios_, &error_);
  }

  ScratchDir scratch_;
  // Built from scratch_, which must stay declared above it: members are initialised in order of
  // declaration.
  const std::string path_ = scratch_.File("fleet.json");
  std::vector<FleetScenario> scenarios_;
  std::string error_;
};

// The first scenario's keys must win over the defaults; the second names only paths and must keep
// the rest. Sizes come as a text and as a plain number: "32M" is 32 * 1048576 = 33554432 bytes,
// and 2097152 is 2 << 20.
TEST_F(ScenarioListTest, EveryKeySetsItsOptionOverTheDefaults) {
  RehearseOptions defaults;
  defaults.container = "ud.bin";
  defaults.kernel = "Linux version 2.6.35.3\n";
  defaults.haveKernel = true;
  // Set without haveRootSize, so that the second scenario can show the flag staying false when the
  // list does not name the key.
  defaults.rootSize = 48ull << 20;
  ASSERT_TRUE(Load(R"({"description": "two devices", "scenarios": [
      {"name": "all", "rootSize": "32M", "ramDiskSize": 2097152,
       "free": "25M", "kernel": "Linux version 2.6.32\n",
       "plant": "trees/a", "watchdog": "/bin/wd", "containerName": "ud-x",
       "upgrader": "/opt/upgrader", "rootImage": "images/root.tar.xz",
       "state": "states/field.json", "description": "every key"},
      {"name": "defaults", "plant": "/abs/tree", "upgrader": "bin/up",
       "rootImage": "/abs/root.tar"}]})",
                   defaults))
      << error_;
  // An assertion and not an expectation, because the indexing below needs both elements.
  ASSERT_EQ(scenarios_.size(), 2u);
  const RehearseOptions& all = scenarios_[0].options;
  EXPECT_EQ(scenarios_[0].name, "all");
  EXPECT_EQ(all.container, "ud.bin");
  EXPECT_EQ(all.rootSize, 32ull << 20);
  EXPECT_EQ(all.ramDiskSize, 2ull << 20);
  EXPECT_TRUE(all.haveFree);
  EXPECT_EQ(all.freeBytes, 25ull << 20);
  EXPECT_EQ(all.kernel, "Linux version 2.6.32\n");
  EXPECT_EQ(all.plant, scratch_.Path() + "/trees/a");
  EXPECT_TRUE(all.haveWatchdog);
  EXPECT_EQ(all.watchdog, "/bin/wd");
  // "containerName" ends up in options.name, while the scenario's own "name" stays outside the
  // options, in FleetScenario::name.
  EXPECT_EQ(all.name, "ud-x");
  EXPECT_EQ(all.upgrader, "/opt/upgrader");
  EXPECT_EQ(all.rootImage, scratch_.Path() + "/images/root.tar.xz");
  EXPECT_EQ(all.state, scratch_.Path() + "/states/field.json");
  EXPECT_TRUE(all.haveRootSize);
  // Left out: the command line's values; paths from the list's folder
  // unless absolute.
  const RehearseOptions& kept = scenarios_[1].options;
  EXPECT_EQ(kept.rootSize, 48ull << 20);
  EXPECT_EQ(kept.kernel, "Linux version 2.6.35.3\n");
  EXPECT_FALSE(kept.haveFree);
  EXPECT_FALSE(kept.haveWatchdog);
  EXPECT_EQ(kept.plant, "/abs/tree");
  EXPECT_EQ(kept.upgrader, scratch_.Path() + "/bin/up");
  EXPECT_EQ(kept.rootImage, "/abs/root.tar");
  EXPECT_EQ(kept.state, "");
  EXPECT_FALSE(kept.haveRootSize);
}

// Every refusal names the line and column of the key, item or byte at
// fault, the column in characters.
TEST_F(ScenarioListTest, RefusesAnUnusableListSayingWhere) {
  struct Case {
    const char* json;
    // Columns start at 1, and an error at the end of the text points one past it: {"scenarios": [
    // has 15 characters, so the missing rest is at 1:16. A key's column is that of its opening
    // quote. In the case with the two-byte \xC3\xA9 the key stands at 1:33, where a count of bytes
    // would give 34.
    const char* where;  // "LINE:COLUMN"
    const char* error;
  } const cases[] = {
      {"{\"scenarios\": [", "1:16", "unexpected end of input"},
      {"{\n  \"scenarios\": [\n    {\"name\": \"a\",}\n  ]\n}", "3:18",
       "unexpected '}'; expected string literal"},
      {"{\"scenarios\": [{\"name\": \"a\"}]} x", "1:32",
       "expected end of input"},
      {"[{\"name\": \"a\"}]", "1:1", "\"scenarios\" is a list of at least one"},
      {"{\"scenarios\": []}", "1:2", "at least one scenario"},
      {"{\"scenarios\": [{\"name\": \"a\"}], \"jobs\": 2}", "1:32",
       "unknown key \"jobs\""},
      {"{\"scenarios\": [7]}", "1:16", "scenario 1 is not an object"},
      {"{\"scenarios\": [{\"free\": 4096}]}", "1:16",
       "scenario 1 needs a \"name\""},
      {"{\"scenarios\": [{\"name\": \"\"}]}", "1:17",
       "scenario 1 needs a \"name\""},
      {"{\"scenarios\": [{\"name\": \"a\\u0007\"}]}", "1:17",
       "needs a \"name\""},
      {"{\"scenarios\": [{\"name\": \"a\"}, {\"name\": \"a\"}]}", "1:32",
       "scenario 2: the name \"a\" is taken"},
      {"{\"scenarios\": [{\"name\": \"a\", \"fre\": 1}]}", "1:30",
       "scenario 1 (\"a\"): unknown key \"fre\""},
      // After a number the parser has read one byte further.
      {"{\"scenarios\": [{\"name\": \"a\", \"free\": 1,\"fre\": 2}]}", "1:40",
       "unknown key \"fre\""},
      {"{\"scenarios\": [{\"name\": \"caf\xC3\xA9\", \"fre\": 1}]}", "1:33",
       "unknown key \"fre\""},
      {"{\"scenarios\": [{\"name\": \"a\", \"free\": \"lots\"}]}", "1:30",
       "\"free\": bad size 'lots'"},
      {"{\"scenarios\": [{\"name\": \"a\", \"free\": -1}]}", "1:30",
       "\"free\" must be a number of bytes or a size text"},
      {"{\"scenarios\": [{\"name\": \"a\", \"rootSize\": 4096}]}", "1:30",
       "--root-size must be at least 1M"},
      {"{\"scenarios\": [{\"name\": \"a\", \"kernel\": 2}]}", "1:30",
       "\"kernel\" must be a text"},
      {"{\"scenarios\": [{\"name\": \"a\", \"containerName\": \"x/y\"}]}",
       "1:30", "--name must be a plain file name"},
      // A key given twice, at every depth: the library would keep the last.
      {"{\"scenarios\": [{\"name\": \"a\"}],\n \"scenarios\": [{\"name\": "
       "\"b\"}]}",
       "2:2", "duplicate key \"scenarios\""},
      {"{\"scenarios\": [\n  {\"name\": \"a\"},\n  {\"name\": \"b\", \"free\": "
       "\"1M\",\n   \"free\": \"2M\"}]}",
       "4:4", "duplicate key \"free\", given first at 3:17"},
      {"{\"scenarios\": [{\"name\": \"a\",\n  \"plant\": {\"x\": {\"k\": 1,\n"
       "                  \"k\": 2}}}]}",
       "3:19", "duplicate key \"k\""},
      {"{\"scenarios\": [{\"name\": \"a\", \"name\": \"b\"}]}", "1:30",
       "duplicate key \"name\""},
  };
  // Copied into a vector because the last case is built at run time. Case holds bare pointers, so
  // the string deep must outlive the loop that reads them.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Nesting far deeper than a list needs is refused where it goes too deep.
  const std::string deep =
      "{\"scenarios\": [{\"name\": \"a\", \"plant\": " + std::string(40, '[') +
      std::string(40, ']') + "}]}";
  // The first of the 40 brackets stands at column 39, inside the outer object, the array and the
  // scenario, so it opens level 4. Column 52 is the fourteenth bracket and opens level 17, the
  // first beyond the limit.
  all.push_back({deep.c_str(), "1:52", "nested deeper than 16 levels"});
  for (const Case& c : all) {
    // One element is put in before each load, since an empty list could not tell an untouched
    // result from a cleared one.
    scenarios_ = {FleetScenario{}};
    EXPECT_FALSE(Load(c.json)) << c.json;
    EXPECT_THAT(error_, StartsWith(path_ + ":" + c.where + ": ")) << c.json;
    EXPECT_THAT(error_, HasSubstr(c.error)) << c.json;
    EXPECT_EQ(scenarios_.size(), 1u) << "left untouched: " << c.json;
  }
  // A file that cannot be opened has no line or column to name, so only the failed step is looked
  // for.
  EXPECT_FALSE(LoadScenarioList(scratch_.File("missing.json"), {}, &scenarios_,
                                &error_));
  EXPECT_THAT(error_, HasSubstr("open "));
}

// A folder of manifests is a list of their states; the manifests are read
// by each rehearsal, so their contents do not matter here.
TEST_F(ScenarioListTest, AFolderOfManifestsIsAListOfTheirStates) {
  // Free space is set as well as the container, to show that a folder's scenarios start from the
  // command line's options just as a list's do.
  RehearseOptions defaults;
  defaults.container = "ud.bin";
  defaults.freeBytes = 1ull << 20;
  defaults.haveFree = true;
  const std::string fleet = scratch_.File("fleet");
  ASSERT_EQ(mkdir(fleet.c_str(), 0755), 0);
  // Byte order: upper case before lower, "b-2" before "b.1".
  for (const char* name : {"b.1.json", "B.json", "b-2.json", "notes.txt",
                           ".json", "x.json.bak", "x.JSON"}) {
    // Four of these seven names give no scenario: "notes.txt" and "x.json.bak" end otherwise,
    // "x.JSON" differs in case, and ".json" leaves no name before the ending.
    test::WriteFile(fleet + "/" + name, "{}");
  }
  // A folder is passed over even when its name ends in .json, and it is not searched either:
  // inner.json must not turn up among the names.
  ASSERT_EQ(mkdir((fleet + "/sub.json").c_str(), 0755), 0);
  test::WriteFile(fleet + "/sub.json/inner.json", "{}");
  test::WriteFile(scratch_.File("elsewhere.json"), "{}");
  // The link's target exists and is a regular file, so the link is left out for being a link and
  // not for being broken.
  ASSERT_EQ(symlink("../elsewhere.json", (fleet + "/link.json").c_str()), 0);

  ASSERT_TRUE(LoadScenarioList(fleet, defaults, &scenarios_, &error_))
      << error_;
  std::vector<std::string> names;
  for (const FleetScenario& scenario : scenarios_) {
    // Only the last ".json" is cut off, so "b.1.json" gives "b.1", and adding the ending back must
    // give the path in state.
    names.push_back(scenario.name);
    EXPECT_EQ(scenario.options.state, fleet + "/" + scenario.name + ".json");
    EXPECT_EQ(scenario.options.container, "ud.bin");
    EXPECT_TRUE(scenario.options.haveFree);
    EXPECT_EQ(scenario.options.freeBytes, 1ull << 20);
  }
  // As bytes, "B" is 0x42 and "b" 0x62, while "-" is 0x2D and "." 0x2E, which gives this order.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "b-2", "b.1"}));
  // A trailing slash names the same folder.
  ASSERT_TRUE(LoadScenarioList(fleet + "/", defaults, &scenarios_, &error_))
      << error_;
  // The second load must replace the three scenarios of the first, not add to them, and the state
  // path below must show no doubled slash.
  ASSERT_EQ(scenarios_.size(), 3u);
  EXPECT_EQ(scenarios_[0].options.state, fleet + "/B.json");
}

TEST_F(ScenarioListTest, RefusesAFolderWithoutManifestsOrWithTooMany) {
  const std::string empty = scratch_.File("empty");
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  const std::string other = scratch_.File("other");
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  // Two near misses: a file with .json in the middle of its name and a folder with it at the end.
  // Neither counts, so this folder is refused with the same message as the empty one.
  test::WriteFile(other + "/state.json.txt", "{}");
  ASSERT_EQ(mkdir((other + "/dir.json").c_str(), 0755), 0);
  const std::string control = scratch_.File("control");
  ASSERT_EQ(mkdir(control.c_str(), 0755), 0);
  // A good manifest lies beside the one with an escape byte in its name: one bad name is enough to
  // refuse the folder. The error shows that byte as the text \x1b, not raw.
  test::WriteFile(control + "/a.json", "{}");
  test::WriteFile(control + "/a\x1b[2J.json", "{}");
  const std::string crowded = scratch_.File("crowded");
  ASSERT_EQ(mkdir(crowded.c_str(), 0755), 0);
  // The bound is inclusive: 0.json to 10000.json are 10001 files, one over the limit.
  for (std::size_t i = 0; i <= kMaxScenarios; ++i) {
    test::WriteFile(crowded + "/" + std::to_string(i) + ".json", "");
  }
  struct Case {
    std::string folder;
    std::string error;
  } const cases[] = {
      {empty, empty + ": the folder holds no manifest"},
      {other, other + ": the folder holds no manifest"},
      {crowded, crowded + ": more than 10000 scenarios"},
      {control, control + "/a\\x1b[2J.json: a manifest's name must be a text "
                          "without control characters"},
  };
  for (const Case& c : cases) {
    scenarios_ = {FleetScenario{}};
    EXPECT_FALSE(LoadScenarioList(c.folder, {}, &scenarios_, &error_))
        << c.folder;
    EXPECT_THAT(error_, HasSubstr(c.error));
    EXPECT_EQ(scenarios_.size(), 1u) << "left untouched: " << c.folder;
  }
  // Exactly the limit is a fleet.
  ASSERT_EQ(unlink((crowded + "/0.json").c_str()), 0);
  // With 0.json gone, 1.json to 10000.json are left, and the same folder loads although its files
  // are empty.
  EXPECT_TRUE(LoadScenarioList(crowded, {}, &scenarios_, &error_)) << error_;
  EXPECT_EQ(scenarios_.size(), kMaxScenarios);
  // A list file has the same limit.
  std::string list = "{\"scenarios\": [{\"name\": \"0\"}";
  // The text already holds scenario "0", so the names "1" to "10000" bring it to 10001. No name
  // repeats, so the refusal can only come from the limit.
  for (std::size_t i = 1; i <= kMaxScenarios; ++i) {
    list += ", {\"name\": \"" + std::to_string(i) + "\"}";
  }
  EXPECT_FALSE(Load(list + "]}"));
  EXPECT_THAT(error_, HasSubstr(path_ + ": more than 10000 scenarios"));
}

// A shard is written K/N with K counted from 1, so 1/1 and 3/3 are accepted while 0/3, 4/3 and 1/0
// are not. A given --jobs must be above 0; a result of 0 means that the option was left out.
TEST(RehearseOptionsTest, ShardsJobsAndReportsGoWithScenarios) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // nullptr: accepted
    // Compared in accepted rows only; the zeros of refused rows are just filling.
    unsigned int index, count, jobs;
  } const cases[] = {
      {{"--scenarios", "f", "--shard", "2/3", "--jobs", "4"}, nullptr, 2, 3, 4},
      {{"--scenarios", "f", "--shard", "1/1"}, nullptr, 1, 1, 0},
      {{"--scenarios", "f", "--shard", "3/3"}, nullptr, 3, 3, 0},
      {{"--scenarios", "f", "--shard", "0/3"}, "--shard wants K/N", 0, 0, 0},
      {{"--scenarios", "f", "--shard", "4/3"}, "--shard wants K/N", 0, 0, 0},
      {{"--scenarios", "f", "--shard", "1/0"}, "--shard wants K/N", 0, 0, 0},
      {{"--scenarios", "f", "--shard", "2"}, "--shard wants K/N", 0, 0, 0},
      {{"--scenarios", "f", "--shard", "/2"}, "--shard wants K/N", 0, 0, 0},
      {{"--scenarios", "f", "--jobs", "0"}, "--jobs wants a number", 0, 0, 0},
      {{"--scenarios", "f", "--jobs", "x"}, "--jobs wants a number", 0, 0, 0},
      {{"--jobs", "2"}, "go with --scenarios", 0, 0, 0},
      {{"--junit", "j.xml"}, "go with --scenarios", 0, 0, 0},
      {{"--shard", "1/2"}, "go with --scenarios", 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Each row adds its options behind the command and a container. The args[3] printed on failure
    // exists because each row has at least two arguments.
    std::vector<std::string> args = {"rehearse", "ud.bin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RehearseOptions options;
    std::string error;
    const bool parsed = ParseRehearseOptions(args, &options, &error);
    ASSERT_EQ(parsed, c.error == nullptr) << args[3] << ": " << error;
    if (!parsed) {
      EXPECT_THAT(error, HasSubstr(c.error));
      continue;
    }
    EXPECT_EQ(options.shardIndex, c.index);
    EXPECT_EQ(options.shardCount, c.count);
    EXPECT_EQ(options.jobs, c.jobs);
  }
}

// Markup characters become entities, while tab, line feed and carriage return pass unchanged. NUL
// and bell cannot stand in XML 1.0 even as character references, so they become readable text such
// as \x07. Bytes that form no valid character are written out one by one.
TEST(XmlTextTest, KeepsUtf8AndEscapesWhatXmlCannotCarry) {
  struct Case {
    // A std::string, so that the value with a NUL inside can be given its length of 9; a plain
    // literal would end at the NUL.
    std::string bytes;
    std::string xml;
  } const cases[] = {
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;"},
      {"tab\tline\ncr\r", "tab\tline\ncr\r"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC "
       "\xF0\x9F\x98\x80"},
      {"\xFF\xC3", "\\xFF\\xC3"},                    // not UTF-8; cut short
      {"\xC0\xAF", "\\xC0\\xAF"},                    // overlong
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
      {"\xEF\xBF\xBE", "\\xEF\\xBF\\xBE"},           // U+FFFE
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\x7F", "\x7F"},
  };
  for (const Case& c : cases) EXPECT_EQ(XmlText(c.bytes), c.xml) << c.xml;
}

// The cases of one list rehearsed with two containers must not share ids,
// and each says what ran and, when it did not pass, why in its body.
TEST(WriteJunitTest, CasesNameTheContainerAndCarryWhatRan) {
  ScratchDir scratch;
  FleetHeading heading;
  // The report keeps only the last component of this path as classname, ud-2.0.bin.
  heading.container = "candidate/ud-2.0.bin";
  heading.scenarios = "fleet.json";
  heading.shardIndex = 2;
  heading.shardCount = 3;
  heading.containerMd5 = "c0ffee";
  // One run for each outcome: exit 0 is written with system-out and exit 1 as a failure. The third
  // never started; its toolExit and group stay at their defaults, which must come out as an error
  // in the group "failed".
  std::vector<ScenarioRun> runs(3);
  runs[0].name = "fresh";
  runs[0].toolExit = 0;
  runs[0].upgraderMd5 = "abc123";
  runs[0].report = "all well\n";
  runs[0].group = FleetGroup::kInstalled;
  // Name, reason and report each hold characters that XML reserves, so escaping is checked in
  // attributes and in element text.
  runs[1].name = "no <room>";
  runs[1].toolExit = 1;
  runs[1].upgraderMd5 = "abc123";
  runs[1].reason = "the upgrade did not complete: a & b";
  runs[1].report = "Upg: \"x\" < y\n";
  runs[1].group = FleetGroup::kRefusedForSpace;
  runs[2].name = "no plant";
  runs[2].reason = "no such folder";
  const std::string path = scratch.File("junit.xml");
  std::string error;
  ASSERT_TRUE(WriteJunit(path, heading, runs, &error)) << error;
  const std::string xml = test::ReadFile(path);
  // Ends inside the open value of upgraderMd5: a case adds its md5, if it has one, and shard()
  // begins with the closing quote.
  const std::string properties =
      std::string("      <properties>\n") +
      "        <property name=\"toolVersion\" value=\"" + kToolVersion +
      "\"/>\n        <property name=\"toolCommit\" value=\"" + kToolCommit +
      "\"/>\n"
      "        <property name=\"containerMd5\" value=\"c0ffee\"/>\n"
      "        <property name=\"upgraderMd5\" value=\"";
  const auto shard = [](const char* group) {
    return std::string(
               "\"/>\n        <property name=\"shard\" value=\"2/3\"/>\n"
               "        <property name=\"group\" value=\"") +
           group + "\"/>\n      </properties>\n";
  };
  // Whole elements are compared, indentation included. A failure carries its reason twice, in the
  // message attribute and at the start of the body, where a blank line parts it from the report.
  const std::string expected[] = {
      "    <testcase classname=\"ud-2.0.bin\" name=\"fresh\" time=\"0.00\">\n" +
          properties + "abc123" + shard("installed") +
          "      <system-out>all well\n</system-out>\n    </testcase>\n",
      "    <testcase classname=\"ud-2.0.bin\" name=\"no &lt;room&gt;\" "
      "time=\"0.00\">\n" +
          properties + "abc123" + shard("refusedForSpace") +
          "      <failure type=\"not completed\" message=\"the upgrade did "
          "not complete: a &amp; b\">the upgrade did not complete: a &amp; "
          "b\n\nUpg: &quot;x&quot; &lt; y\n</failure>\n",
      // Not rehearsed: no upgrader ran, no report to add.
      "    <testcase classname=\"ud-2.0.bin\" name=\"no plant\" "
      "time=\"0.00\">\n" +
          properties + shard("failed") +
          "      <error type=\"cannot rehearse\" message=\"no such folder\">"
          "no such folder</error>\n",
  };
  // Looked for anywhere in the file, so neither the order of the cases nor the text around them is
  // checked.
  for (const std::string& item : expected) {
    EXPECT_THAT(xml, HasSubstr(item));
  }
}

// The highest exit code wins wherever it stands: 0, 1, 0 gives 1, and 1, 2, 0 gives 2. An empty
// fleet gives 0.
TEST(FleetExitTest, PassesOnlyWhenEveryScenarioPassed) {
  struct Case {
    std::vector<int> exits;
    int fleet;
  } const cases[] = {
      {{0}, 0},       {{0, 0, 0}, 0}, {{0, 1, 0}, 1},
      {{1, 2, 0}, 2}, {{2}, 2},       {{}, 0},
  };
  for (const Case& c : cases) {
    std::vector<ScenarioRun> runs;
    for (int exit : c.exits) {
      // Only toolExit is set, so the result rests on the exit codes alone.
      runs.emplace_back();
      runs.back().toolExit = exit;
    }
    EXPECT_EQ(FleetExit(runs), c.fleet) << runs.size();
  }
}

}  // namespace
}  // namespace tools
}  // namespace vemo
