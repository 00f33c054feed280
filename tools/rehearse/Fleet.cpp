#include "tools/rehearse/Fleet.h"

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/Simulator.h"
#include "sim/SysIo.h"
#include "tools/ProgramDir.h"
#include "tools/ReplaceFile.h"
#include "tools/rehearse/FleetReport.h"
#include "tools/rehearse/Judgement.h"
#include "tools/rehearse/MemoryCap.h"
#include "tools/rehearse/Rehearse.h"
#include "tools/rehearse/ScenarioList.h"
#include "tools/rehearse/StateManifest.h"
#include "tools/rehearse/Workers.h"
#include "upgrader/RunnerTexts.h"

namespace vemo {
namespace tools {

namespace {

using Json = nlohmann::json;

// A key that is absent, null or not an integer gives an empty optional, which the reports show as
// "-" or null and not as 0.
template <typename Number>
std::optional<Number> NumberAt(const Json& object, const char* key) {
  const auto value = object.find(key);
  if (value == object.end() || !value->is_number_integer()) return {};
  return value->get<Number>();
}

std::string TextAt(const Json& object, const char* key) {
  const auto value = object.find(key);
  return value != object.end() && value->is_string() ? value->get<std::string>()
                                                     : "";
}

// Trailing newlines go first, or the last line would be empty: "a\nb\n\n" gives "b". Text without
// a newline is returned whole.
std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string::size_type newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

bool BoolAt(const Json& object, const char* key) {
  const auto value = object.find(key);
  return value != object.end() && value->is_boolean() && value->get<bool>();
}

// The report's deleted trees that the runner's own files do not explain:
// the RAM disk's files go with its remount, the feeder's file at the
// hand-off; what is left is what the cleanup deleted.
std::vector<CleanupDeletion> CleanupDeletions(const Json& report) {
  std::vector<CleanupDeletion> deletions;
  const auto trees = report.find("deletedTrees");
  if (trees == report.end() || !trees->is_array()) return deletions;
  const std::string feeder = TextAt(report, "feeder");
  for (const Json& tree : *trees) {
    if (!tree.is_object()) continue;
    CleanupDeletion deletion;
    deletion.path = TextAt(tree, "path");
    if (deletion.path.empty() || deletion.path == feeder ||
        deletion.path.rfind(upgrader::kRamDisk, 0) == 0) {
      continue;
    }
    deletion.bytes = NumberAt<std::uint64_t>(tree, "bytes").value_or(0);
    deletions.push_back(std::move(deletion));
  }
  return deletions;
}

// Only the runner's own lines count: a validator or a planted program can
// send any text to the log.
bool RunnerLogged(const Json& report, const char* text) {
  const auto lines = report.find("syslog");
  if (lines == report.end() || !lines->is_array()) return false;
  for (const Json& line : *lines) {
    if (line.is_object() && BoolAt(line, "fromRunner") &&
        TextAt(line, "text") == text) {
      return true;
    }
  }
  return false;
}

// The group of a run that produced a report. The runner does not log the
// free space it measured, so the shortfall is worked out as it measured:
// the free space before the run and what its cleanup deleted, against the
// room it requires.
void GroupRun(const Json& report, ScenarioRun* run) {
  run->cleanup = CleanupDeletions(report);
  if (run->toolExit == kRehearseCompleted) {
    run->group = run->cleanup.empty() ? FleetGroup::kInstalled
                                      : FleetGroup::kInstalledAfterCleanup;
    return;
  }
  if (run->toolExit == kRehearseNotCompleted &&
      RunnerLogged(report, upgrader::kCleanupFailedLine)) {
    run->group = FleetGroup::kRefusedForSpace;
    std::uint64_t had = run->freeBefore.value_or(0);
    for (const CleanupDeletion& deletion : run->cleanup) had += deletion.bytes;
    run->bytesShort = had < upgrader::kRequiredFreeSpace
                          ? upgrader::kRequiredFreeSpace - had
                          : 0;
    return;
  }
  run->group = FleetGroup::kFailed;
}

// A worker prints the scenario's JSON object on its first line and the
// report for a person after it.
ScenarioRun TakeRun(const std::string& name, const Workers::Finished& done) {
  ScenarioRun run;
  run.name = name;
  run.toolExit = done.status;
  run.elapsed = done.elapsed;
  run.err = done.err;
  const std::string::size_type newline = done.out.find('\n');
  run.reportJson = done.out.substr(0, newline);
  if (newline != std::string::npos) run.report = done.out.substr(newline + 1);
  const Json report = Json::parse(run.reportJson, nullptr, false);
  if (!report.is_object()) {
    run.reportJson.clear();
    run.toolExit = kCannotRehearse;
    run.reason = done.err.empty() ? "the rehearsal printed no report"
                                  : LastLine(done.err);
    return run;
  }
  run.runnerExit = NumberAt<int>(report, "exitStatus");
  run.validatorStatus = NumberAt<int>(report, "validatorStatus");
  const auto timedOut = report.find("validatorTimedOut");
  run.validatorTimedOut = timedOut != report.end() && timedOut->is_boolean() &&
                          timedOut->get<bool>();
  run.freeBefore = NumberAt<std::uint64_t>(report, "rootFreeBefore");
  run.freeAfter = NumberAt<std::uint64_t>(report, "rootFreeAfter");
  const auto upgrader = report.find("upgrader");
  if (upgrader != report.end() && upgrader->is_object()) {
    run.upgraderMd5 = TextAt(*upgrader, "md5");
  }
  if (run.toolExit == kCannotRehearse) {
    run.reason = TextAt(report, "error");
  } else if (run.toolExit != kRehearseCompleted) {
    run.reason = TextAt(report, "meaning");
    // The hand-off's faults, and the warnings that may say why.
    for (const char* key : {"handOffFaults", "warnings"}) {
      const auto items = report.find(key);
      if (items == report.end() || !items->is_array()) continue;
      for (const Json& item : *items) {
        if (item.is_string()) run.reason += "; " + item.get<std::string>();
      }
    }
  }
  GroupRun(report, &run);
  return run;
}

// Rehearses `share` on at most heading.jobs workers at once, each run's
// result in *runs. The workers, and the signals they keep blocked, are gone
// when it returns.
bool RunShare(const std::vector<const FleetScenario*>& share,
              const FleetHeading& heading, std::vector<ScenarioRun>* runs,
              std::string* error) {
  Workers workers;
  if (!workers.Open(error)) return false;
  runs->assign(share.size(), ScenarioRun());
  std::vector<std::size_t> scenarioOf;  // by worker id
  std::size_t next = 0;
  while (next < share.size() || workers.Running() > 0) {
    if (next < share.size() && workers.Running() < heading.jobs) {
      const RehearseOptions& scenario = share[next]->options;
      std::size_t id = 0;
      const auto work = [&scenario](std::ostream& workerOut,
                                    std::ostream& workerErr) {
        return RehearseDevice(scenario, &workerOut, &workerOut, workerErr);
      };
      if (!workers.Start(work, &id, error)) {
        return false;
      }
      scenarioOf.resize(id + 1);
      scenarioOf[id] = next++;
      continue;
    }
    Workers::Finished done;
    if (!workers.WaitAny(&done, error)) {
      return false;
    }
    const std::size_t index = scenarioOf[done.id];
    (*runs)[index] = TakeRun(share[index]->name, done);
  }
  return true;
}

// The most a scenario's device takes in memory. A captured state brings
// its own sizes, read here as the rehearsal will read them; a manifest it
// will refuse counts with the command line's sizes, as it builds nothing.
std::uint64_t ScenarioMemory(const RehearseOptions& options) {
  std::uint64_t rootSize = options.rootSize;
  std::uint64_t ramDiskSize = options.ramDiskSize;
  if (!options.state.empty()) {
    sim::Scenario state;
    std::string ignored;
    if (LoadStateManifest(options.state, &state, &ignored)) {
      rootSize = state.rootSize;
      ramDiskSize = state.ramDiskSize;
    }
  }
  return DeviceMemory(rootSize, ramDiskSize);
}

}  // namespace

int RehearseFleet(const RehearseOptions& options, std::ostream& out,
                  std::ostream& err) {
  FleetHeading heading;
  heading.container = options.container;
  heading.scenarios = options.scenarios;
  heading.shardIndex = options.shardIndex;
  heading.shardCount = options.shardCount;
  heading.jobsAsked = options.jobs != 0 ? options.jobs : sim::ParallelJobs();
  heading.jobs = heading.jobsAsked;
  std::string error;
  // A place the report cannot go is refused before anything else, and is
  // then left as it is.
  if (!options.junit.empty() && !CanReplace(options.junit, &error)) {
    return CannotRehearse(error, options.json ? &out : nullptr, err);
  }
  // What stops the whole list is said as a single rehearsal says it, and,
  // with --junit, replaces the old report: a CI workspace would otherwise
  // publish the last run's verdicts as this one's.
  const auto stop = [&](std::string why) {
    if (!options.junit.empty()) {
      RemoveTemporaryFileOnSignals();
      std::string junitError;
      if (!WriteJunitError(options.junit, heading, why, &junitError)) {
        why += "; the JUnit report: " + junitError;
      }
    }
    return CannotRehearse(why, options.json ? &out : nullptr, err);
  };
  // The report's property; a container that cannot be read is each
  // scenario's error, said by its rehearsal.
  if (!options.junit.empty()) {
    std::string ignored;
    sim::RangeMd5(options.container, 0, sim::kToTheEnd, nullptr,
                  &heading.containerMd5, &ignored);
  }
  std::vector<FleetScenario> list;
  if (!LoadScenarioList(options.scenarios, options, &list, &error)) {
    return stop(error);
  }
  std::vector<const FleetScenario*> share;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i % options.shardCount == options.shardIndex - 1) {
      share.push_back(&list[i]);
    }
  }
  heading.listed = list.size();
  // The devices' file systems are tmpfs: too many at once would push the
  // machine into swap or its OOM killer, which a rehearsal must not.
  if (!ReadMemAvailable(&heading.memoryAvailable, &error)) return stop(error);
  for (const FleetScenario* scenario : share) {
    heading.memoryPerDevice =
        std::max(heading.memoryPerDevice, ScenarioMemory(scenario->options));
  }
  heading.memoryFit =
      DevicesThatFit(heading.memoryAvailable, heading.memoryPerDevice);
  heading.jobs = std::min(heading.jobsAsked, heading.memoryFit);
  // Worked out here once, so that no worker probes again.
  if (!share.empty() && !sim::SimulatorAvailable(&error, ToolProgramDir())) {
    return stop(error);
  }
  std::vector<ScenarioRun> runs;
  if (!RunShare(share, heading, &runs, &error)) {
    return stop(error);
  }
  // Written once the workers are gone: an interruption now ends the tool
  // at once, leaving the old report as it was.
  RemoveTemporaryFileOnSignals();
  if (!options.junit.empty() &&
      !WriteJunit(options.junit, heading, runs, &error)) {
    return CannotRehearse(error, options.json ? &out : nullptr, err);
  }
  if (options.json) {
    PrintFleetJson(heading, runs, out);
  } else {
    PrintFleetTable(heading, runs, out);
  }
  return FleetExit(runs);
}

}  // namespace tools
}  // namespace vemo
