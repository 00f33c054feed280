/*
 * Runs the archive finders and removers and the kernel version match inside a simulated device,
 * and judges them by what they print and which files disappear. Each case fills a Scenario, passes
 * RunInDevice a function to run there and compares the Result afterwards. Finder cases drive
 * RunStep with a string of letters, version cases call Lookup for a list of strings. Nothing is
 * asserted inside the device, so a wrong answer has to show in the printed lines or in the list of
 * deleted files.
 */
#include "upgrader/cleanup/OldFileFinders.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "testing/DeviceTesting.h"

namespace vemo {
namespace upgrader {
namespace cleanup {
namespace {

using sim::Directory;
using sim::SizedFile;
using sim::Symlink;
using test::Dated;
using test::Lines;
using test::ReadOnly;
using test::RunInDevice;

// One step of a finder script, run in the device. Upper case finds (time
// and path), lower case removes: S/s syslog, M/m messages, H/h home logs.
// Each step prints one line: "S <found> <time> <path>" with -1 and "-" for
// an untouched time and path, or "s <removed>".
void RunStep(char step) {
  // Groups the three entry points of one family, so that a wrapper wired to the wrong family shows
  // up as a wrong path, time or removal.
  struct Family {
    char name;
    bool (*time)(std::int64_t&);
    bool (*path)(std::string&);
    bool (*unlink)();
  };
  static const Family kFamilies[] = {
      {'S', utils::FindEarliestVarLogSyslogTime,
       utils::FindEarliestVarLogSyslogPath,
       utils::UnlinkEarliestVarLogSyslogTime},
      {'M', utils::FindEarliestVarLogMessageTime,
       utils::FindEarliestVarLogMessagePath,
       utils::UnlinkEarliestVarLogMessage},
      {'H', utils::FindEarliestHomeLogTime, utils::FindEarliestHomeLogPath,
       utils::UnlinkEarliestHomeLogFile},
  };
  for (const Family& family : kFamilies) {
    if (step == family.name) {
      // Both start values are ones no successful search gives here. A file dated at the epoch
      // prints time 0, so -1 can still mean that the finder left the variable alone.
      std::int64_t time = -1;
      std::string path = "-";
      const bool found = family.time(time);
      const bool located = family.path(path);
      // The time and path finders search separately. If just one of them succeeds, the extra text
      // makes the line differ from the expected output and the case fails.
      std::cout << step << ' ' << found << ' ' << time << ' ' << path
                << (found == located ? "" : " (finders disagree)") << "\n";
      return;
    }
    // Maps the family's capital to its small letter: 'S' - 'A' + 'a' is 's'. The sum is an int,
    // and step is promoted to int for the comparison.
    if (step == family.name - 'A' + 'a') {
      std::cout << step << ' ' << family.unlink() << "\n";
      return;
    }
  }
  // A mistyped letter in a script prints a line no case expects, so it fails the comparison
  // instead of being skipped silently.
  std::cout << "unknown step " << step << "\n";
}

// All steps of a case share one device run, so a removal is visible to the steps after it. In the
// first case "SsS" prints index 7, removes it and then prints index 3.
TEST(OldFileFindersTest, SearchesInTheDevice) {
  VEMO_REQUIRE_SIMULATOR();
  struct Case {
    const char* name;
    std::vector<sim::PlantedFile> files;
    // Run from left to right, one letter per step; each letter yields one entry of `out`.
    std::string steps;
    std::vector<std::string> out;
    // Listed in path order, not in order of removal: the first case removes syslog.7.gz before
    // syslog.3.gz but lists 3 first.
    std::vector<std::string> deleted;
  };
  // Some planted names are near misses. log-999.txt.gz is never probed because the index is padded
  // to five digits, giving log-00999.txt.gz. For a link the time printed is that of its target:
  // syslog.48.gz reports 4800, the date of /var/log/rotated. The read-only archive stays in place,
  // so each "s" answers 1 again and syslog.3.gz is never reached.
  const std::vector<Case> cases = {
      {"syslog: highest index first, one removal per call",
       {Dated(SizedFile("/var/log/syslog.3.gz", 10), 300),
        Dated(SizedFile("/var/log/syslog.7.gz", 10), 700),
        Dated(SizedFile("/var/log/syslog", 10), 1)},
       "SsSsSsS",
       {"S 1 700 /var/log/syslog.7.gz", "s 1", "S 1 300 /var/log/syslog.3.gz",
        "s 1", "S 0 -1 -", "s 0", "S 0 -1 -"},
       {"/var/log/syslog.3.gz", "/var/log/syslog.7.gz"}},
      {"/var/log bounds: 0 and 51 are never seen, 1 and 50 are",
       {Dated(SizedFile("/var/log/syslog.0.gz", 10), 10),
        Dated(SizedFile("/var/log/syslog.1.gz", 10), 11),
        Dated(SizedFile("/var/log/messages.50.gz", 10), 50),
        Dated(SizedFile("/var/log/messages.51.gz", 10), 51),
        Dated(SizedFile("/var/log/messages.0.gz", 10), 52)},
       "SsSsMmMm",
       {"S 1 11 /var/log/syslog.1.gz", "s 1", "S 0 -1 -", "s 0",
        "M 1 50 /var/log/messages.50.gz", "m 1", "M 0 -1 -", "m 0"},
       {"/var/log/messages.50.gz", "/var/log/syslog.1.gz"}},
      {"home bounds: 999 is seen, 1000 is not; other families empty",
       {Dated(SizedFile("/home/logs/log-00999.txt.gz", 10), 999),
        Dated(SizedFile("/home/logs/log-01000.txt.gz", 10), 1000),
        Dated(SizedFile("/home/logs/log-999.txt.gz", 10), 1001)},
       "HhHhSsMm",
       {"H 1 999 /home/logs/log-00999.txt.gz", "h 1", "H 0 -1 -", "h 0",
        "S 0 -1 -", "s 0", "M 0 -1 -", "m 0"},
       {"/home/logs/log-00999.txt.gz"}},
      {"home: lowest index first, whatever the times",
       {Dated(SizedFile("/home/logs/log-00000.txt.gz", 10), 2000),
        Dated(SizedFile("/home/logs/log-00005.txt.gz", 10), 1000)},
       "HhHhH",
       {"H 1 2000 /home/logs/log-00000.txt.gz", "h 1",
        "H 1 1000 /home/logs/log-00005.txt.gz", "h 1", "H 0 -1 -"},
       {"/home/logs/log-00000.txt.gz", "/home/logs/log-00005.txt.gz"}},
      {"directories and links under archive names",
       {Directory("/var/log/syslog.50.gz"),
        Symlink("/var/log/syslog.49.gz", "/var/log/nowhere"),
        Dated(SizedFile("/var/log/rotated", 10), 4800),
        Symlink("/var/log/syslog.48.gz", "/var/log/rotated"),
        Dated(SizedFile("/var/log/syslog.2.gz", 10), 200),
        Directory("/var/log/old"),
        Symlink("/var/log/messages.9.gz", "/var/log/old"),
        Dated(SizedFile("/var/log/messages.3.gz", 10), 3),
        Directory("/home/logs/log-00000.txt.gz"),
        Dated(SizedFile("/home/logs/kept", 10), 111),
        Symlink("/home/logs/log-00001.txt.gz", "kept")},
       "SsSMmMHhH",
       {"S 1 4800 /var/log/syslog.48.gz", "s 1", "S 1 200 /var/log/syslog.2.gz",
        "M 1 3 /var/log/messages.3.gz", "m 1", "M 0 -1 -",
        "H 1 111 /home/logs/log-00001.txt.gz", "h 1", "H 0 -1 -"},
       // The links go, not the files they lead to.
       {"/home/logs/log-00001.txt.gz", "/var/log/messages.3.gz",
        "/var/log/syslog.48.gz"}},
      {"an archive that cannot be deleted, and one dated at the epoch",
       {ReadOnly(Dated(SizedFile("/var/log/syslog.7.gz", 10), 700)),
        Dated(SizedFile("/var/log/syslog.3.gz", 10), 300),
        Dated(SizedFile("/var/log/messages.4.gz", 10), 0)},
       "SsSsSMmM",
       {"S 1 700 /var/log/syslog.7.gz", "s 1", "S 1 700 /var/log/syslog.7.gz",
        "s 1", "S 1 700 /var/log/syslog.7.gz", "M 1 0 /var/log/messages.4.gz",
        "m 1", "M 0 -1 -"},
       {"/var/log/messages.4.gz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Scenario scenario;
    scenario.rootSize = 16u << 20;
    scenario.files = c.files;
    // A local copy that the lambda can capture by value, so the function run in the device holds
    // its own string and does not refer to the case.
    const std::string steps = c.steps;
    sim::Result result;
    // ASSERT rather than EXPECT, because the comparisons below mean nothing without a completed
    // run. A failure here ends the whole test, including the cases still to come.
    ASSERT_TRUE(RunInDevice(
        scenario,
        [steps] {
          for (char step : steps) RunStep(step);
          return 0;
        },
        &result));
    EXPECT_EQ(result.out, Lines(c.out));
    // Tells a removal that worked from one that was merely attempted, since the removers return
    // true for both.
    EXPECT_EQ(result.deleted, c.deleted);
    EXPECT_EQ(result.created, std::vector<std::string>{});
  }
}

// Each lookup prints "<result> <answer>" twice, once starting from an
// answer of false and once from true, so that an untouched answer shows.
std::string Lookup(const std::string& version) {
  // The pair of starting values separates three outcomes: "1 1 1 1" is a match, "1 0 1 0" is no
  // match, and "0 0 0 1" is a failed read that left both variables as they were.
  bool fromFalse = false;
  bool fromTrue = true;
  const bool r1 = utils::MatchesKernelVersion(version, fromFalse);
  const bool r2 = utils::MatchesKernelVersion(version, fromTrue);
  return std::to_string(r1) + ' ' + std::to_string(fromFalse) + ' ' +
         std::to_string(r2) + ' ' + std::to_string(fromTrue);
}

TEST(MatchesKernelVersionTest, VersionTexts) {
  VEMO_REQUIRE_SIMULATOR();
  // 120 filler bytes, then eight that end exactly at byte 128, then more.
  const std::string longText =
      std::string(120, 'x') + "ABCDEFGH" + "IJKL 2.6.35.3 (\n";
  struct Case {
    const char* name;
    sim::Scenario::ProcVersion kind;
    std::string text;
    // Looked up in order within one run. Each lookup queries twice, so when the read fails two
    // error lines come before that version's answer line.
    std::vector<std::string> versions;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {"release of row 5",
       sim::Scenario::ProcVersion::kText,
       "Linux version 2.6.35.3-00227-geccd148 (build@vemo) (gcc 4.7.2) #1\n",
       {"2.6.35.3-00227-geccd148", "2.6.35.3 (", "2.6.35.3-00225-gcb58267", "",
        "Linux", "linux", "#1\n", "Linux version 2.6.35.3-00227-geccd148 (bu"},
       {"2.6.35.3-00227-geccd148: 1 1 1 1", "2.6.35.3 (: 1 0 1 0",
        "2.6.35.3-00225-gcb58267: 1 0 1 0", ": 1 1 1 1", "Linux: 1 1 1 1",
        "linux: 1 0 1 0", "#1\n: 1 1 1 1",
        "Linux version 2.6.35.3-00227-geccd148 (bu: 1 1 1 1"}},
      {"bare release 2.6.35.3",
       sim::Scenario::ProcVersion::kText,
       "Linux version 2.6.35.3 (build@vemo) (gcc 4.7.2) #1\n",
       {"2.6.35.3 (", "2.6.35.3-00108-g29117d2"},
       {"2.6.35.3 (: 1 1 1 1", "2.6.35.3-00108-g29117d2: 1 0 1 0"}},
      {"only the first 128 bytes are searched",
       sim::Scenario::ProcVersion::kText,
       longText,
       {"ABCDEFGH", "xABCDEFGH", "ABCDEFGHI", "IJKL", "2.6.35.3 ("},
       {"ABCDEFGH: 1 1 1 1", "xABCDEFGH: 1 1 1 1", "ABCDEFGHI: 1 0 1 0",
        "IJKL: 1 0 1 0", "2.6.35.3 (: 1 0 1 0"}},
      {"empty version file",
       sim::Scenario::ProcVersion::kText,
       "",
       {"2.6.35.3 ("},
       {"Unsuccessful read from /proc/version",
        "Unsuccessful read from /proc/version", "2.6.35.3 (: 0 0 0 1"}},
      {"cannot be opened",
       sim::Scenario::ProcVersion::kCannotOpen,
       "",
       {""},
       {"Unable to open /proc/version", "Unable to open /proc/version",
        ": 0 0 0 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Scenario scenario;
    scenario.rootSize = 16u << 20;
    scenario.procVersion = c.kind;
    scenario.kernelVersion = c.text;
    const std::vector<std::string> versions = c.versions;
    sim::Result result;
    ASSERT_TRUE(RunInDevice(
        scenario,
        [versions] {
          for (const std::string& version : versions) {
            // Computed first: the lookups print their own lines.
            const std::string answers = Lookup(version);
            std::cout << version << ": " << answers << "\n";
          }
          return 0;
        },
        &result));
    EXPECT_EQ(result.out, Lines(c.out));
    // Matching the version must leave the file system alone, whether or not the read succeeded.
    EXPECT_EQ(result.deleted, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace cleanup
}  // namespace upgrader
}  // namespace vemo
