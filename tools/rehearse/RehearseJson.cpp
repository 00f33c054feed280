#include "tools/rehearse/RehearseJson.h"

#include <string>
#include <vector>

#include "tools/ToolText.h"

namespace vemo {
namespace tools {

using sim::Result;
using sim::Scenario;
using sim::SyslogLine;

namespace {

const char* KindName(sim::TreeEntry::Kind kind) {
  switch (kind) {
    case sim::TreeEntry::Kind::kFile:
      return "file";
    case sim::TreeEntry::Kind::kDirectory:
      return "directory";
    case sim::TreeEntry::Kind::kSymlink:
      return "link";
    case sim::TreeEntry::Kind::kOther:
      break;
  }
  return "other";
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += JsonString(items[i]);
  }
  return out + "]";
}

}  // namespace

void PrintJson(const Rehearsal& rehearsal, std::ostream& out) {
  const Scenario& scenario = *rehearsal.scenario;
  const Result& result = *rehearsal.result;
  const Outcome& outcome = rehearsal.outcome;
  out << "{\n";
  out << "  \"rehearsed\": true,\n";
  out << "  \"container\": " << JsonString(rehearsal.container) << ",\n";
  out << "  \"name\": " << JsonString(rehearsal.name) << ",\n";
  out << "  \"argv\": " << JsonList(scenario.argv) << ",\n";
  out << "  \"rootSize\": " << scenario.rootSize << ",\n";
  out << "  \"rootFreeBefore\": " << result.rootFreeBefore << ",\n";
  out << "  \"rootFreeAfter\": " << result.rootFreeAfter << ",\n";
  out << "  \"completed\": "
      << (outcome.toolExit == kRehearseCompleted ? "true" : "false") << ",\n";
  out << "  \"meaning\": " << JsonString(outcome.meaning) << ",\n";
  out << "  \"timedOut\": " << (result.timedOut ? "true" : "false") << ",\n";
  out << "  \"exitStatus\": "
      << (result.exited ? std::to_string(result.exitStatus) : "null") << ",\n";
  out << "  \"signal\": "
      << (result.exited || result.timedOut ? std::string("null")
                                           : std::to_string(result.termSignal))
      << ",\n";
  out << "  \"validatorStatus\": "
      << (outcome.validatorRan ? std::to_string(outcome.validatorStatus)
                               : "null")
      << ",\n";
  out << "  \"syslog\": [";
  for (std::size_t i = 0; i < result.syslog.size(); ++i) {
    const SyslogLine& line = result.syslog[i];
    out << (i > 0 ? ",\n    " : "\n    ") << "{\"priority\": " << line.priority
        << ", \"priorityName\": \"" << PriorityName(line.priority)
        << "\", \"facility\": " << line.facility
        << ", \"text\": " << JsonString(line.text) << "}";
  }
  out << (result.syslog.empty() ? "],\n" : "\n  ],\n");
  out << "  \"stdout\": " << JsonString(result.out) << ",\n";
  out << "  \"stderr\": " << JsonString(result.err) << ",\n";
  out << "  \"markers\": " << JsonList(outcome.markers) << ",\n";
  out << "  \"created\": " << JsonList(result.created) << ",\n";
  out << "  \"changed\": " << JsonList(result.changed) << ",\n";
  out << "  \"deleted\": " << JsonList(result.deleted) << ",\n";
  // The same deletions, a deleted directory as one item.
  const std::vector<DeletedTree>& trees = outcome.deleted;
  out << "  \"deletedTrees\": [";
  for (std::size_t i = 0; i < trees.size(); ++i) {
    const DeletedTree& tree = trees[i];
    out << (i > 0 ? ",\n    " : "\n    ")
        << "{\"path\": " << JsonString(tree.entry->path) << ", \"kind\": \""
        << KindName(tree.entry->kind) << "\", \"entries\": " << tree.entries
        << ", \"bytes\": " << tree.bytes << "}";
  }
  out << (trees.empty() ? "],\n" : "\n  ],\n");
  out << "  \"deletedBytes\": " << outcome.deletedBytes << ",\n";
  out << "  \"ramDisk\": {\"mounted\": "
      << (result.ramDiskMounts.empty() ? "false" : "true")
      << ", \"size\": " << result.ramDiskSize << ", \"files\": [";
  for (std::size_t i = 0; i < outcome.ramDisk.size(); ++i) {
    const sim::TreeEntry* entry = outcome.ramDisk[i];
    out << (i > 0 ? ", " : "") << "{\"path\": " << JsonString(entry->path)
        << ", \"size\": " << entry->size << ", \"mode\": \""
        << Octal(entry->mode) << "\"}";
  }
  out << "]},\n";
  out << "  \"watchdogCalls\": " << JsonList(result.watchdogCalls) << ",\n";
  out << "  \"feeder\": " << JsonString(scenario.FeederPath()) << ",\n";
  out << "  \"feederStarted\": " << (result.feederStarted ? "true" : "false")
      << ",\n";
  out << "  \"feederAlive\": " << (result.feederAlive ? "true" : "false")
      << ",\n";
  out << "  \"serviceManagerInterrupts\": " << result.sigintCount << ",\n";
  out << "  \"serviceManagerAlive\": "
      << (result.serviceManagerAlive ? "true" : "false") << ",\n";
  out << "  \"stillRunning\": " << JsonList(result.stillRunning) << ",\n";
  out << "  \"seconds\": " << Seconds(result.elapsed) << "\n";
  out << "}\n";
}

void PrintCannotRehearseJson(const std::string& why, std::ostream& out) {
  out << "{\"rehearsed\": false, \"error\": " << JsonString(why) << "}\n";
}

}  // namespace tools
}  // namespace vemo
