/*
 * Runs the cleanup plan on simulated devices with chosen files and free space, then compares its
 * printed lines and the deleted paths with exact expectations. Builder functions plant files in
 * groups matching the plan's stages, and the sorted lists beside them name what those groups lose.
 * RunPlan is the body executed inside the device; it prints return values and flags, so the
 * outcome can be read from the captured output. Each test walks a table of cases, builds a
 * scenario per case and checks result.out and result.deleted. File sizes, free space and expected
 * figures depend on one another, so they must be changed together.
 */
#include "upgrader/cleanup/CleanupQ7XXX.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "testing/DeviceTesting.h"

namespace vemo {
namespace upgrader {
namespace cleanup {
namespace {

using sim::Directory;
using sim::PlantedFile;
using sim::SizedFile;
using sim::Symlink;
using test::Dated;
using test::Lines;
using test::ReadOnly;
using test::RunInDevice;
using test::SortedPaths;

constexpr std::uint64_t kMiB = 1u << 20;
// The smallest shortage the cases use: free space of r - kPage must count as too little, while
// exactly r is enough.
constexpr std::uint64_t kPage = 4096;
// Equals 25 * kMiB, which leaves room to subtract the 16 MiB that all stages free together and
// still have a positive amount of free space.
constexpr unsigned int kRequired = 26214400;  // what the run asks for
// With a 32-bit unsigned int this is 4294967295 bytes, far above the 16 and 32 MiB roots it is
// used with, so no stage can satisfy it and the plan runs to its end.
constexpr unsigned int kNeverEnough = std::numeric_limits<unsigned int>::max();
constexpr char kRunningKernel[] =
    "Linux version 2.6.35.3-00227-geccd148 (build@vemo) (gcc version 4.7.2) "
    "#1 PREEMPT 2019\n";

// Appends `more` to `all`.
template <typename T>
void Add(std::vector<T>& all, const std::vector<T>& more) {
  // `more` must be a different vector from `all`, because inserting a vector's own range into
  // itself is undefined.
  all.insert(all.end(), more.begin(), more.end());
}

std::vector<std::string> Sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The device's deletable files, grouped by the stage that deletes them, with
// sizes chosen so that each stage frees a known amount: static files 2 MiB,
// the four module trees of kernels that are not running 4 MiB (the running
// one is row 5's, kRunningKernel), logs 6 MiB, extra
// files 4 MiB. Each group's deleted paths, directories included, follow it.
std::vector<PlantedFile> StaticFiles() {
  // 1 MiB + 256 KiB + 256 KiB + 512 KiB gives the 2 MiB that the expected FreeSpace figures count
  // for this stage.
  return {SizedFile("/usr/share/gtk-doc/html/index.html", kMiB),
          SizedFile("/tmp/filesystem.db", 256 * 1024),
          SizedFile("/tmp/fs-validator", 256 * 1024, 0755),
          SizedFile("/tmp/file-copy", 512 * 1024)};
}
// Must stay in sorted order, as LibrariesGoOnlyWithTheirSuccessors and its neighbours compare
// lists element by element. The gtk-doc directories are listed because the whole tree goes,
// whereas the files under /tmp go singly and /tmp stays.
const std::vector<std::string> kStaticFilesDeleted = {
    "/tmp/file-copy",          "/tmp/filesystem.db",
    "/tmp/fs-validator",       "/usr/share/gtk-doc",
    "/usr/share/gtk-doc/html", "/usr/share/gtk-doc/html/index.html"};

// The order matters: KernelDeleted addresses these entries by their 1-based position. The first
// release is a prefix of the other four, which makes it the case where a loose version match would
// show.
const char* const kReleases[] = {
    "2.6.35.3", "2.6.35.3-00108-g29117d2", "2.6.35.3-00131-gbe8c2d2",
    "2.6.35.3-00225-gcb58267", "2.6.35.3-00227-geccd148"};

std::vector<PlantedFile> KernelTrees() {
  std::vector<PlantedFile> files;
  for (const char* release : kReleases) {
    // One file of 1 MiB per release, so the freed amount in MiB equals the number of trees
    // deleted: four when one of the five is running.
    files.push_back(SizedFile(
        std::string("/lib/modules/") + release + "/kernel/module.ko", kMiB));
  }
  return files;
}
// The paths of the trees of the kernel table's rows (1-based) in `rows`.
std::vector<std::string> KernelDeleted(std::initializer_list<int> rows) {
  std::vector<std::string> paths;
  for (int row : rows) {
    const std::string tree = std::string("/lib/modules/") + kReleases[row - 1];
    paths.push_back(tree);
    paths.push_back(tree + "/kernel");
    paths.push_back(tree + "/kernel/module.ko");
  }
  // Needed even when the rows are given in ascending order, since row 1's subdirectories sort
  // after the other rows' trees.
  return Sorted(paths);
}

// Ages: messages.2 is the oldest; home log 0 and syslog.2 tie next, which
// the home log wins; the home logs are newer than the oldest messages.
std::vector<PlantedFile> LogArchives() {
  // The second argument of Dated is the time the log stage compares. Taking the oldest archive of
  // each family, the first pass sees 200, 100 and 200 for home, messages and syslog and removes
  // messages.2. The second sees 200, 300 and 200 and removes home log 0. Emptying the stage then
  // takes syslog.2 (200), messages.1 (300), home log 1 (400) and syslog.1 (500).
  return {Dated(SizedFile("/home/logs/log-00000.txt.gz", kMiB), 200),
          Dated(SizedFile("/home/logs/log-00001.txt.gz", kMiB), 400),
          Dated(SizedFile("/var/log/messages.2.gz", kMiB), 100),
          Dated(SizedFile("/var/log/messages.1.gz", kMiB), 300),
          Dated(SizedFile("/var/log/syslog.2.gz", kMiB), 200),
          Dated(SizedFile("/var/log/syslog.1.gz", kMiB), 500)};
}
const std::vector<std::string> kLogsDeleted = {
    "/home/logs/log-00000.txt.gz", "/home/logs/log-00001.txt.gz",
    "/var/log/messages.1.gz",      "/var/log/messages.2.gz",
    "/var/log/syslog.1.gz",        "/var/log/syslog.2.gz"};

std::vector<PlantedFile> ExtraFiles() {
  // Eight files of this size make 2 MiB, and the two 1 MiB files bring the stage to 4 MiB. The
  // three 100-byte libraries are the successors that must be present for the four older ones to
  // go; they stay, so they add nothing to the freed amount.
  const std::uint64_t k = 256 * 1024;
  return {SizedFile("/usr/share/snmp/mibs/IF-MIB.txt", kMiB),
          SizedFile("/usr/share/glib-2.0/schemas/gschemas.compiled", kMiB),
          SizedFile("/usr/sbin/bgpd", k, 0755),
          SizedFile("/usr/sbin/tcpdump", k, 0755),
          SizedFile("/usr/bin/minicom", k, 0755),
          SizedFile("/usr/bin/rsync", k, 0755),
          SizedFile("/usr/lib/libqmi-glib.so.1", k),
          SizedFile("/usr/lib/libqmi-glib.so.1.3.0", k),
          SizedFile("/usr/lib/libgio-2.0.so.0.3200.4", k),
          SizedFile("/usr/lib/libglib-2.0.so.0.3200.4", k),
          SizedFile("/usr/lib/libqmi-glib.so.5.2.0", 100),
          SizedFile("/usr/lib/libgio-2.0.so.0.3600.4", 100),
          SizedFile("/usr/lib/libglib-2.0.so.0.3600.4", 100)};
}
// Sorted like the other lists. The three successor libraries from ExtraFiles are absent on
// purpose: their deletion would make the comparison fail.
const std::vector<std::string> kExtraDeleted = {
    "/usr/bin/minicom",
    "/usr/bin/rsync",
    "/usr/lib/libgio-2.0.so.0.3200.4",
    "/usr/lib/libglib-2.0.so.0.3200.4",
    "/usr/lib/libqmi-glib.so.1",
    "/usr/lib/libqmi-glib.so.1.3.0",
    "/usr/sbin/bgpd",
    "/usr/sbin/tcpdump",
    "/usr/share/glib-2.0",
    "/usr/share/glib-2.0/schemas",
    "/usr/share/glib-2.0/schemas/gschemas.compiled",
    "/usr/share/snmp",
    "/usr/share/snmp/mibs",
    "/usr/share/snmp/mibs/IF-MIB.txt"};

// Near misses of every list; nothing may delete them.
std::vector<PlantedFile> Decoys() {
  // Names differ from listed ones by a suffix, a number out of range or missing padding: syslog.0
  // and messages.51 lie outside 1 to 50, log-01000 lies above 999, and log-1 lacks the five
  // digits. The decoy archives carry time 1, older than the real archives in the tables with a
  // known time, so a search that accepted one would tend to pick it first and reveal itself.
  return {SizedFile("/tmp/kernel_image", 100),
          SizedFile("/tmp/fs-validator.old", 100),
          SizedFile("/usr/share/gtk-doc2/index.html", 100),
          SizedFile("/usr/share/doc/README", 100),
          SizedFile("/lib/modules/3.0.0/kernel/module.ko", 100),
          SizedFile("/lib/modules/2.6.35.3-00108-g29117d2-rt/module.ko", 100),
          SizedFile("/var/log/syslog", 100),
          SizedFile("/var/log/messages", 100),
          Dated(SizedFile("/var/log/syslog.0.gz", 100), 1),
          Dated(SizedFile("/var/log/messages.51.gz", 100), 1),
          Dated(SizedFile("/home/logs/log-01000.txt.gz", 100), 1),
          Dated(SizedFile("/home/logs/log-1.txt.gz", 100), 1),
          SizedFile("/usr/sbin/bgpd.conf", 100),
          SizedFile("/usr/bin/rsync-helper", 100),
          SizedFile("/usr/lib/libqmi-glib.so.1.3.1", 100)};
}

std::vector<PlantedFile> FullDevice() {
  // The groups hold 2 + 5 + 6 + 4 = 17 MiB, plus the small decoys. Only 16 MiB of that can be
  // freed, because the running kernel's tree stays.
  std::vector<PlantedFile> files;
  Add(files, StaticFiles());
  Add(files, KernelTrees());
  Add(files, LogArchives());
  Add(files, ExtraFiles());
  Add(files, Decoys());
  return files;
}

// Runs RequireCleanup and PerformCleanup of a plan for `required`, as the
// run does, printing what each returned around the plan's own lines.
int RunPlan(unsigned int required) {
  // One plan object serves both calls. PerformCleanup is called whatever `need` says, so the case
  // with enough space at entry also shows what it prints when there is nothing to do.
  CleanupQ7XXX plan(required);
  bool need = false;
  const bool measured = plan.RequireCleanup(need);
  // The bools print as 1 or 0, so "require 1 1" means measured and in need. std::endl flushes,
  // which puts this line out before the plan's own lines even if those do not go through
  // std::cout.
  std::cout << "require " << measured << ' ' << need << std::endl;
  bool done = false;
  const bool performed = plan.PerformCleanup(done);
  std::cout << "perform " << performed << ' ' << done << std::endl;
  return 0;
}

// What RunPlan prints when every stage ran and the room is still not there.
const std::vector<std::string> kEveryStageNotEnough = {
    "require 1 1",
    "Clearing unused static files",
    "Clearing unused kernel modules",
    "Clearing logs files",
    "Clearing extra files",
    "perform 1 0"};

std::string Num(std::uint64_t n) { return std::to_string(n); }

// Walks the free space downwards so that successive cases need one stage more, ending with a
// device where all four are not enough. The starting amount is the requirement minus what the
// earlier stages free, minus a small rest.
TEST(CleanupQ7XXXTest, EachOutcomeAgainstRealFreeSpace) {
  VEMO_REQUIRE_SIMULATOR();
  // Held in 64 bits, so the sums in the table mix with kMiB and kPage without narrowing. The
  // lowest start, r - 16 * kMiB - kPage, is one page below 9 MiB.
  const std::uint64_t r = kRequired;
  struct Case {
    const char* name;
    std::uint64_t freeBytes;  // on "/" as the plan starts
    std::vector<std::string> out;
    std::vector<std::string> deleted;
  };
  // The start of each case follows from 2 MiB for static files, 4 for kernel trees, 6 for logs and
  // 4 for extra files. In the log case the first two stages lift r - 7.5 MiB to r - 1.5 MiB; one
  // archive gives r - 0.5 MiB, a second r + 0.5 MiB, and the stage stops with four archives left.
  // In the extra files case r - 14 MiB becomes r - 2 MiB after 12 MiB, then r + 2 MiB.
  const std::vector<Case> cases = {
      {"exactly enough at entry",
       r,
       {"require 1 0", "Enough space existed without needing to clear files",
        "FreeSpace: " + Num(r), "Required: " + Num(r), "perform 1 1"},
       {}},
      {"one page short: the static files suffice",
       r - kPage,
       {"require 1 1", "Clearing unused static files",
        "Enough space created after clearing static files",
        "FreeSpace: " + Num(r - kPage + 2 * kMiB), "Required: " + Num(r),
        "perform 1 1"},
       SortedPaths({kStaticFilesDeleted})},
      {"static files leave one page short: kernel modules suffice",
       r - 2 * kMiB - kPage,
       {"require 1 1", "Clearing unused static files",
        "Clearing unused kernel modules",
        "Enough space created after clearing kernel modules",
        "FreeSpace: " + Num(r - kPage + 4 * kMiB), "Required: " + Num(r),
        "perform 1 1"},
       SortedPaths({kStaticFilesDeleted, KernelDeleted({1, 2, 3, 4})})},
      {"two log archives suffice: the oldest, then the tie's home log",
       r - 6 * kMiB - kMiB - kMiB / 2,
       {"require 1 1", "Clearing unused static files",
        "Clearing unused kernel modules", "Clearing logs files",
        "Enough space created after clearing old logs",
        "FreeSpace: " + Num(r + kMiB / 2), "Required: " + Num(r),
        "perform 1 1"},
       SortedPaths(
           {kStaticFilesDeleted,
            KernelDeleted({1, 2, 3, 4}),
            {"/home/logs/log-00000.txt.gz", "/var/log/messages.2.gz"}})},
      {"every log archive gone, extra files suffice",
       r - 12 * kMiB - 2 * kMiB,
       {"require 1 1", "Clearing unused static files",
        "Clearing unused kernel modules", "Clearing logs files",
        "Clearing extra files",
        "Enough space created after clearing extra files",
        "FreeSpace: " + Num(r + 2 * kMiB), "Required: " + Num(r),
        "perform 1 1"},
       SortedPaths({kStaticFilesDeleted, KernelDeleted({1, 2, 3, 4}), kLogsDeleted,
                    kExtraDeleted})},
      {"one page short after every stage", r - 16 * kMiB - kPage,
       kEveryStageNotEnough,
       SortedPaths({kStaticFilesDeleted, KernelDeleted({1, 2, 3, 4}), kLogsDeleted,
                    kExtraDeleted})},
  };
  for (const Case& c : cases) {
    // Adds the case's name to failure messages, as the loop shares the same check lines.
    SCOPED_TRACE(c.name);
    sim::Scenario scenario;
    // Must hold the planted files and the free space together: about 17 MiB of files and at most
    // 25 MiB free come to 42 MiB.
    scenario.rootSize = 48 * kMiB;
    scenario.freeBytes = c.freeBytes;
    scenario.kernelVersion = kRunningKernel;
    scenario.files = FullDevice();
    sim::Result result;
    // A fatal check: if the device run itself fails, `result` is not worth comparing, and the test
    // ends without trying later cases. The two comparisons below are not fatal, so both can report
    // for the same case.
    ASSERT_TRUE(RunInDevice(
        scenario, [] { return RunPlan(kRequired); }, &result));
    EXPECT_EQ(result.out, Lines(c.out));
    // Exact equality covers both directions: a missed file and a deleted decoy or running kernel
    // tree fail alike.
    EXPECT_EQ(result.deleted, c.deleted);
  }
}

// With a requirement that can never be met every stage runs in full, so
// what each table row deletes shows in isolation.
TEST(CleanupQ7XXXTest, KernelTreesByRunningKernel) {
  // Covers which module trees go for a given text in /proc/version. The running release's tree
  // stays, an unlisted release keeps none of the five, and a version that cannot be learned keeps
  // all of them.
  VEMO_REQUIRE_SIMULATOR();
  using Kind = sim::Scenario::ProcVersion;
  const std::string unread = "Unsuccessful read from /proc/version";
  const std::string unopened = "Unable to open /proc/version";
  struct Case {
    const char* name;
    Kind kind;
    std::string text;
    // Expected between the kernel and log headings. There are five copies, one per row of the
    // kernel table, because the version is asked for again for each row and a failure does not end
    // the stage.
    std::vector<std::string> failureLines;
    std::vector<std::string> deleted;
  };
  // The release starts at byte 14 and is followed by a space, as in kRunningKernel, so it lies
  // well within the first 128 bytes that MatchesKernelVersion reads.
  const auto text = [](const std::string& release) {
    return "Linux version " + release +
           " (build@vemo) (gcc version 4.7.2) #1 PREEMPT 2019\n";
  };
  const std::vector<Case> cases = {
      {"2.6.35.3 exactly",
       Kind::kText,
       text("2.6.35.3"),
       {},
       KernelDeleted({2, 3, 4, 5})},
      {"row 2",
       Kind::kText,
       text("2.6.35.3-00108-g29117d2"),
       {},
       KernelDeleted({1, 3, 4, 5})},
      {"row 3",
       Kind::kText,
       text("2.6.35.3-00131-gbe8c2d2"),
       {},
       KernelDeleted({1, 2, 4, 5})},
      {"row 4",
       Kind::kText,
       text("2.6.35.3-00225-gcb58267"),
       {},
       KernelDeleted({1, 2, 3, 5})},
      {"row 5",
       Kind::kText,
       text("2.6.35.3-00227-geccd148"),
       {},
       KernelDeleted({1, 2, 3, 4})},
      {"none of the five",
       Kind::kText,
       text("3.0.0"),
       {},
       KernelDeleted({1, 2, 3, 4, 5})},
      // An empty version text: the single read gets nothing.
      {"unreadable", Kind::kText, "", std::vector<std::string>(5, unread), {}},
      {"cannot be opened",
       Kind::kCannotOpen,
       "",
       std::vector<std::string>(5, unopened),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Scenario scenario;
    scenario.rootSize = 32 * kMiB;
    scenario.procVersion = c.kind;
    scenario.kernelVersion = c.text;
    // Only module trees and decoys are planted, so the other stages print their headings but
    // delete nothing, and result.deleted shows the kernel stage alone.
    Add(scenario.files, KernelTrees());
    Add(scenario.files, Decoys());
    sim::Result result;
    ASSERT_TRUE(RunInDevice(
        scenario, [] { return RunPlan(kNeverEnough); }, &result));
    std::vector<std::string> out = {"require 1 1",
                                    "Clearing unused static files",
                                    "Clearing unused kernel modules"};
    Add(out, c.failureLines);
    Add(out, std::vector<std::string>{"Clearing logs files",
                                      "Clearing extra files", "perform 1 0"});
    EXPECT_EQ(result.out, Lines(out));
    EXPECT_EQ(result.deleted, c.deleted);
  }
}

// Checks that an older library goes only if its own successor is there. Both older qmi libraries
// hang on one successor, while gio and glib have one each. The printed lines are the same in all
// cases, so the deleted paths are what tells them apart.
TEST(CleanupQ7XXXTest, LibrariesGoOnlyWithTheirSuccessors) {
  VEMO_REQUIRE_SIMULATOR();
  const std::vector<PlantedFile> old = {
      SizedFile("/usr/lib/libqmi-glib.so.1", 100),
      SizedFile("/usr/lib/libqmi-glib.so.1.3.0", 100),
      SizedFile("/usr/lib/libgio-2.0.so.0.3200.4", 100),
      SizedFile("/usr/lib/libglib-2.0.so.0.3200.4", 100)};
  struct Case {
    const char* name;
    std::vector<PlantedFile> successors;
    std::vector<std::string> deleted;
  };
  // In the mixed case the directory and the dangling link save the qmi and gio libraries, while
  // the link to a regular file lets the older glib library go. The link's target has its own name
  // ending in ".real", which no list contains.
  const std::vector<Case> cases = {
      {"all successors present",
       {SizedFile("/usr/lib/libqmi-glib.so.5.2.0", 100),
        SizedFile("/usr/lib/libgio-2.0.so.0.3600.4", 100),
        SizedFile("/usr/lib/libglib-2.0.so.0.3600.4", 100)},
       {"/usr/lib/libgio-2.0.so.0.3200.4", "/usr/lib/libglib-2.0.so.0.3200.4",
        "/usr/lib/libqmi-glib.so.1", "/usr/lib/libqmi-glib.so.1.3.0"}},
      {"no successor", {}, {}},
      // Only a regular file, or a link to one, counts as a successor.
      {"successors of other kinds",
       {Directory("/usr/lib/libqmi-glib.so.5.2.0"),
        Symlink("/usr/lib/libgio-2.0.so.0.3600.4", "libgio-2.0.so.missing"),
        SizedFile("/usr/lib/libglib-2.0.so.0.3600.4.real", 100),
        Symlink("/usr/lib/libglib-2.0.so.0.3600.4",
                "libglib-2.0.so.0.3600.4.real")},
       {"/usr/lib/libglib-2.0.so.0.3200.4"}},
      {"only the qmi successor",
       {SizedFile("/usr/lib/libqmi-glib.so.5.2.0", 100)},
       {"/usr/lib/libqmi-glib.so.1", "/usr/lib/libqmi-glib.so.1.3.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Scenario scenario;
    scenario.rootSize = 16 * kMiB;
    // A fresh copy for each case, so successors added for one case do not carry over to the next.
    scenario.files = old;
    Add(scenario.files, c.successors);
    Add(scenario.files, Decoys());
    sim::Result result;
    ASSERT_TRUE(RunInDevice(
        scenario, [] { return RunPlan(kNeverEnough); }, &result));
    EXPECT_EQ(result.out, Lines(kEveryStageNotEnough));
    EXPECT_EQ(result.deleted, c.deleted);
  }
}

// Checks the order in which the log stage picks archives, on devices that hold only archives and
// decoys. The stages before it free nothing here, so the free space at the start is also the free
// space when the log stage begins.
TEST(CleanupQ7XXXTest, LogStageChoices) {
  VEMO_REQUIRE_SIMULATOR();
  const std::uint64_t r = kRequired;
  struct Case {
    const char* name;
    std::vector<PlantedFile> logs;
    unsigned int required;
    // Zero means that the scenario's own default stays in place, which suits a case whose
    // requirement can never be met.
    std::uint64_t freeBytes;
    std::vector<std::string> out;
    std::vector<std::string> deleted;
  };
  // Both cases that start at r - 1.5 MiB need exactly two deletions of 1 MiB, ending at r + 0.5
  // MiB, so the deleted paths show the first two choices. With times of 0, messages.1 goes first
  // as the only known time, then home log 0. In the last case the decoy archives must not count,
  // so one missing page is never made up.
  const std::vector<Case> cases = {
      // An unknown time (0) does not compete with a known one; once only
      // unknown times are left, the first family in order loses its file.
      {"times of 0",
       {Dated(SizedFile("/home/logs/log-00000.txt.gz", kMiB), 0),
        Dated(SizedFile("/home/logs/log-00001.txt.gz", kMiB), 0),
        Dated(SizedFile("/var/log/messages.1.gz", kMiB), 100),
        Dated(SizedFile("/var/log/syslog.1.gz", kMiB), 0)},
       kRequired,
       r - kMiB - kMiB / 2,
       {"require 1 1", "Clearing unused static files",
        "Clearing unused kernel modules", "Clearing logs files",
        "Enough space created after clearing old logs",
        "FreeSpace: " + Num(r + kMiB / 2), "Required: " + Num(r),
        "perform 1 1"},
       {"/home/logs/log-00000.txt.gz", "/var/log/messages.1.gz"}},
      {"a three-way tie goes to the home logs, then messages",
       {Dated(SizedFile("/home/logs/log-00003.txt.gz", kMiB), 50),
        Dated(SizedFile("/var/log/messages.7.gz", kMiB), 50),
        Dated(SizedFile("/var/log/syslog.7.gz", kMiB), 50)},
       kRequired,
       r - kMiB - kMiB / 2,
       {"require 1 1", "Clearing unused static files",
        "Clearing unused kernel modules", "Clearing logs files",
        "Enough space created after clearing old logs",
        "FreeSpace: " + Num(r + kMiB / 2), "Required: " + Num(r),
        "perform 1 1"},
       {"/home/logs/log-00003.txt.gz", "/var/log/messages.7.gz"}},
      // The stuck archive is the oldest of all. Its family sits out the rest
      // of the stage, so its newer archive stays too, while the other
      // families are emptied and the stage ends.
      {"an archive that cannot be deleted",
       {ReadOnly(Dated(SizedFile("/var/log/syslog.9.gz", kMiB), 10)),
        Dated(SizedFile("/var/log/syslog.2.gz", kMiB), 900),
        Dated(SizedFile("/home/logs/log-00000.txt.gz", kMiB), 20),
        Dated(SizedFile("/home/logs/log-00004.txt.gz", kMiB), 30),
        Dated(SizedFile("/var/log/messages.3.gz", kMiB), 40)},
       kNeverEnough,
       0,
       kEveryStageNotEnough,
       {"/home/logs/log-00000.txt.gz", "/home/logs/log-00004.txt.gz",
        "/var/log/messages.3.gz"}},
      {"no archive at all: straight on to the extra files",
       {},
       kRequired,
       r - kPage,
       kEveryStageNotEnough,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Scenario scenario;
    scenario.rootSize = 32 * kMiB;
    // Assigning the 0 would ask for a device with no free space instead of the default.
    if (c.freeBytes != 0) scenario.freeBytes = c.freeBytes;
    scenario.files = c.logs;
    Add(scenario.files, Decoys());
    // A local copy lets the lambda capture one number by value rather than the whole case.
    const unsigned int required = c.required;
    sim::Result result;
    ASSERT_TRUE(RunInDevice(
        scenario, [required] { return RunPlan(required); }, &result));
    EXPECT_EQ(result.out, Lines(c.out));
    EXPECT_EQ(result.deleted, c.deleted);
  }
}

}  // namespace
}  // namespace cleanup
}  // namespace upgrader
}  // namespace vemo
