// The reports of a rehearsal of many device states: the summary table for
// a person, one JSON object for programs, and a JUnit XML file for CI, one
// test case per scenario. All three print the same ScenarioRun values.
#ifndef VEMO_TOOLS_REHEARSE_FLEETREPORT_H_
#define VEMO_TOOLS_REHEARSE_FLEETREPORT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vemo {
namespace tools {

// How a device came out, for the groups of the report: the upgrade
// installed (and passed) with no deletion by the cleanup, or after the
// cleanup deleted something; the runner refused it because the cleanup
// could not make room on "/"; or anything else that did not pass, with the
// judged reason (a rehearsal that could not run included).
enum class FleetGroup {
  kInstalled,
  kInstalledAfterCleanup,
  kRefusedForSpace,
  kFailed,
};

// "installed", "installedAfterCleanup", "refusedForSpace", "failed": the
// group's name in the table, the JSON and the JUnit property "group".
const char* GroupName(FleetGroup group);

// One thing the run deleted that the runner's own files do not explain
// (the RAM disk's files, the feeder): what its cleanup made room with. A
// deleted directory stands for everything below it.
struct CleanupDeletion {
  std::string path;
  std::uint64_t bytes = 0;  // of the regular files deleted
};

// One scenario as it came out; the optional facts are missing when it
// could not be rehearsed or the run did not produce them.
struct ScenarioRun {
  std::string name;
  int toolExit = 2;  // rehearse's exit status for this scenario
  std::optional<int> runnerExit;
  std::optional<int> validatorStatus;
  bool validatorTimedOut = false;
  std::optional<std::uint64_t> freeBefore;
  std::optional<std::uint64_t> freeAfter;
  std::chrono::milliseconds elapsed{0};
  std::string reason;      // why it did not pass; empty when it did
  std::string reportJson;  // the scenario's rehearse JSON object
  std::string report;      // the scenario's report for a person
  std::string err;         // what it printed on standard error
  std::string upgraderMd5;  // of the upgrader that ran; empty when unknown
  FleetGroup group = FleetGroup::kFailed;
  std::vector<CleanupDeletion> cleanup;  // in path order
  // With kRefusedForSpace: the bytes "/" still lacked of the room the
  // runner requires once the cleanup had deleted what it could.
  std::uint64_t bytesShort = 0;
};

// "pass", "fail" (the upgrade did not complete) or "error" (it could not
// be rehearsed).
const char* Verdict(const ScenarioRun& run);

// What the whole list came to: the exit status of rehearse --scenarios.
int FleetExit(const std::vector<ScenarioRun>& runs);

// Which part of the list ran, for the reports' headings.
struct FleetHeading {
  std::string container;
  std::string scenarios;  // the list's path
  unsigned int shardIndex = 1;
  unsigned int shardCount = 1;
  unsigned int jobs = 1;  // devices at once
  // The memory figures that bounded jobs (MemoryCap.h): what the kernel
  // said is available, the most one device of the share takes, how many
  // such devices fit, and the jobs asked for (--jobs, else JOBS or the
  // CPUs), which jobs is when memory did not lower it.
  std::uint64_t memoryAvailable = 0;
  std::uint64_t memoryPerDevice = 0;
  unsigned int memoryFit = 1;
  unsigned int jobsAsked = 1;
  std::size_t listed = 0;  // scenarios in the whole list
  std::string containerMd5;  // empty when unknown
};

// The table, then the counts and reasons, then the groups: each with its
// devices' count; the paths the cleanup deleted with the devices it
// deleted each on and the bytes freed in all; each refused device with
// the bytes it was short; each reason of a failure with its devices.
void PrintFleetTable(const FleetHeading& heading,
                     const std::vector<ScenarioRun>& runs, std::ostream& out);

void PrintFleetJson(const FleetHeading& heading,
                    const std::vector<ScenarioRun>& runs, std::ostream& out);

// Writes the JUnit XML report to `path`, whole or not at all (ReplaceFile).
// A test case is named by the container's file name (its classname) and
// the scenario's name, so that the reports of two containers rehearsed on
// one list can be merged; it carries the properties toolVersion,
// toolCommit, containerMd5, upgraderMd5, shard ("K/N") and group (its
// GroupName), and, when it
// did not pass, a failure or error whose message is the reason and whose
// body is the reason and the report. False with *error, after removing the
// old report (a file or a link; anything else is left alone), which would
// otherwise pass for this run's.
bool WriteJunit(const std::string& path, const FleetHeading& heading,
                const std::vector<ScenarioRun>& runs, std::string* error);

// The JUnit report of a fleet that stopped before any scenario could be
// judged (an unusable list, no simulator): one error, `why`, as the test
// case of the list itself, so that CI shows it rather than an old report.
// False with *error as WriteJunit.
bool WriteJunitError(const std::string& path, const FleetHeading& heading,
                     const std::string& why, std::string* error);

// `bytes` as XML character data or attribute text: markup characters as
// entities; bytes that XML 1.0 cannot carry (control characters other than
// tab, line feed and carriage return, and bytes that are not UTF-8) as the
// text \xHH.
std::string XmlText(const std::string& bytes);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_REHEARSE_FLEETREPORT_H_
