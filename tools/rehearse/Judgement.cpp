#include "tools/rehearse/Judgement.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "upgrader/RunnerTexts.h"

namespace vemo {
namespace tools {

using sim::Result;
using sim::SyslogLine;
using sim::TreeEntry;

namespace {

using upgrader::kRamDisk;
using upgrader::kSuccessLine;
using upgrader::kUpgradeStartedMarker;
using upgrader::kValidationFailedLine;
using upgrader::kWaitMarker;

// What the run's log says about the validator: ran (with its status) or not.
// Only the runner's own lines count: the validator, and whatever it starts,
// runs as device root beside the runner and can send any text to the log.
bool ValidatorStatus(const Result& result, int* status) {
  for (const SyslogLine& line : result.syslog) {
    if (!line.fromProgram) continue;
    if (line.text == kSuccessLine) {
      *status = 0;
      return true;
    }
    if (line.text.rfind(kValidationFailedLine, 0) == 0) {
      *status =
          std::atoi(line.text.c_str() + sizeof(kValidationFailedLine) - 1);
      return true;
    }
  }
  return false;
}

std::uint64_t FileBytes(const TreeEntry& entry) {
  return entry.kind == TreeEntry::Kind::kFile ? entry.size : 0;
}

// In path order. A parent sorts before its children, though not always
// right before them ("/a/b-c" sorts between "/a/b" and "/a/b/c"), so each
// path is matched against its ancestors rather than the previous item.
std::vector<DeletedTree> DeletedTrees(const Result& result) {
  std::vector<DeletedTree> trees;
  // Maps a tree's top path to its index in trees. An index stays valid when push_back moves the
  // elements; a pointer would not.
  std::map<std::string, std::size_t> treeAt;
  for (const std::string& path : result.deleted) {
    const TreeEntry* entry = result.Before(path);
    // A path with no entry from before the run has no size or kind to report, so it is skipped.
    if (entry == nullptr) continue;
    auto tree = treeAt.end();
    // Tries each ancestor from the top down: for "/a/b/c", "/a" and then "/a/b". Starting at 1
    // passes over the leading slash, and the path itself is never tried.
    for (std::string::size_type slash = path.find('/', 1);
         slash != std::string::npos && tree == treeAt.end();
         slash = path.find('/', slash + 1)) {
      tree = treeAt.find(path.substr(0, slash));
    }
    // With "/a/b", "/a/b-c" and "/a/b/c" deleted, the last is added to the first tree, giving it
    // one entry, and "/a/b-c" stays a tree of its own.
    if (tree != treeAt.end()) {
      ++trees[tree->second].entries;
      trees[tree->second].bytes += FileBytes(*entry);
      continue;
    }
    // The size before push_back is the index the new tree will get.
    treeAt[path] = trees.size();
    DeletedTree top;
    top.entry = entry;
    // The top's own bytes count, while entries stays 0 until something below it turns up.
    top.bytes = FileBytes(*entry);
    trees.push_back(top);
  }
  return trees;
}

}  // namespace

Outcome Judge(const Result& result) {
  Outcome outcome;
  const CutRecord records[] = {
      {"stdout", result.out.size(), result.outWritten},
      {"stderr", result.err.size(), result.errWritten},
      {"syscalls", result.syscallTrace.size(), result.syscallTraceWritten},
  };
  for (const CutRecord& record : records) {
    if (record.written > record.kept) outcome.cut.push_back(record);
  }
  outcome.validatorRan = ValidatorStatus(result, &outcome.validatorStatus);
  for (const char* marker : {kUpgradeStartedMarker, kWaitMarker}) {
    if (result.After(marker) != nullptr) outcome.markers.push_back(marker);
  }
  for (const TreeEntry& entry : result.after) {
    if (entry.path.rfind(kRamDisk, 0) == 0) {
      outcome.ramDisk.push_back(&entry);
    }
  }
  if (result.timedOut) {
    outcome.meaning =
        "the run did not end within its time limit and was killed";
  } else if (!result.exited) {
    outcome.meaning =
        "the runner was killed by signal " + std::to_string(result.termSignal);
  } else if (result.exitStatus == 1 && outcome.validatorRan &&
             outcome.validatorStatus == 0) {
    outcome.toolExit = kRehearseCompleted;
    outcome.meaning = "install completed; the validator passed";
  } else if (result.exitStatus == 1) {
    outcome.meaning = "install completed, but the validator failed";
  } else {
    // The failure line is the last line the runner logged.
    std::string why = "no log line";
    for (const SyslogLine& line : result.syslog) {
      if (line.fromProgram) why = line.text;
    }
    while (!why.empty() && why.back() == '\n') why.pop_back();
    outcome.meaning = "the upgrade did not complete: " + why;
  }
  outcome.validatorTimedOut =
      result.timedOut && !outcome.validatorRan &&
      result.After(std::string(kRamDisk) + "fs-validator") != nullptr;
  if (result.feederAlive) {
    outcome.handOffFaults.push_back("the feeder outlived the run");
  }
  if (result.watchdogCalls.empty()) {
    outcome.handOffFaults.push_back("the watchdog command did not run");
  }
  if (!outcome.handOffFaults.empty()) {
    // A device whose watchdog is still fed, or never handed over, does not
    // reboot: whatever was installed, the upgrade does not finish.
    outcome.toolExit = kRehearseNotCompleted;
    for (const std::string& fault : outcome.handOffFaults) {
      outcome.meaning += "; but " + fault;
    }
  }
  if (!result.stillRunning.empty()) {
    std::string names;
    for (const std::string& name : result.stillRunning) {
      names += (names.empty() ? "" : ", ") + name;
    }
    outcome.warnings.push_back(
        std::to_string(result.stillRunning.size()) +
        " other processes were still running at the hand-off: " + names);
  }
  if (result.programTraced) {
    outcome.warnings.push_back(
        "another process of the device traced the runner: what the report "
        "shows it doing may not be its own");
  }
  for (const std::string& call : result.refusedWatchdogCalls) {
    outcome.warnings.push_back("a watchdog call that does not count: " + call);
  }
  outcome.deleted = DeletedTrees(result);
  for (const DeletedTree& tree : outcome.deleted) {
    outcome.deletedBytes += tree.bytes;
  }
  return outcome;
}

const char* PriorityName(int priority) {
  static const char* const kNames[] = {"emerg",   "alert",  "crit", "err",
                                       "warning", "notice", "info", "debug"};
  // Log lines without a priority carry -1, which must not reach the array.
  if (priority < 0 || priority > 7) return "?";
  return kNames[priority];
}

std::string Octal(unsigned int mode) {
  char text[16];
  // Pads to four digits, so 0644 stays "0644" and 04755 gives "4755".
  std::snprintf(text, sizeof(text), "%04o", mode);
  return text;
}

std::string Seconds(std::chrono::milliseconds elapsed) {
  char text[32];
  // For example, 1234 ms gives "1.23".
  std::snprintf(text, sizeof(text), "%.2f",
                static_cast<double>(elapsed.count()) / 1000.0);
  return text;
}

}  // namespace tools
}  // namespace vemo
