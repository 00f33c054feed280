/*
 * Writes a rehearsal's outcome as one JSON object and a newline: PrintJson for a rehearsal that
 * ran, PrintCannotRehearseJson for one that could not. Both start with the version members and
 * then "rehearsed", whose true or false tells a reader which members to expect. Each builds its
 * text in a local string through a JsonWriter and passes it to the stream once, at the end. Calls
 * on the writer must follow the nesting of the object: a key is followed by its value, and what is
 * begun must be ended before the outer level goes on.
 */
#include "tools/rehearse/RehearseJson.h"

#include <string>
#include <vector>

#include "tools/JsonWriter.h"
#include "tools/ToolVersion.h"

namespace vemo {
namespace tools {

using sim::Result;
using sim::Scenario;
using sim::SyslogLine;

namespace {

// Adds its members to an object that the caller has already begun and will end, so the caller can
// put its own beside them: the path for the upgrader, the size for the validator.
void ProgramJson(const RehearsedProgram& program, JsonWriter* json) {
  // clang-format off
  json->Key("architecture").String(program.architecture)
      .Key("md5").String(program.md5)
      .Key("emulated").Bool(program.emulated)
      .Key("kernelRelease").String(program.kernelRelease)
      .Key("emulator").String(program.emulator)
      .Key("oldKernel").Bool(program.oldKernel);
  // clang-format on
  if (!program.emulatorBuild.empty()) {
    // Left out when empty, unlike the members above, which are written even when the program was
    // not emulated.
    json->Key("emulatorBuild").String(program.emulatorBuild);
  }
}

// The switch has no default and names each kind it handles; kOther, and a value outside those
// listed, reach the return after it.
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

}  // namespace

// Both pointers in `rehearsal` are followed without a check, so scenario and result must be set
// first, as RunPrepared does together with the outcome.
void PrintJson(const Rehearsal& rehearsal, std::ostream& out) {
  const Scenario& scenario = *rehearsal.scenario;
  const Result& result = *rehearsal.result;
  const Outcome& outcome = rehearsal.outcome;
  std::string text;
  JsonWriter json(&text);
  // One key and its value to a line.
  // clang-format off
  json.BeginObject();
  WriteVersionMembers(&json);
  json.Key("rehearsed").Bool(true)
      .Key("container").String(rehearsal.container)
      .Key("name").String(rehearsal.name)
      .Key("argv").Strings(scenario.argv)
      .Key("upgrader").BeginObject()
          .Key("path").String(rehearsal.program.path);
  ProgramJson(rehearsal.program, &json);
  // The key is left waiting for its value, which one of the two branches below must supply: an
  // object or null.
  json.EndObject().Key("validator");
  // An empty validator still counts as one: it gives an object with size 0, while null means that
  // none was found.
  if (rehearsal.haveValidator) {
    json.BeginObject().Key("size").Number(rehearsal.validatorSize);
    ProgramJson(rehearsal.validator, &json);
    json.EndObject();
  } else {
    json.Null();
  }
  json.Key("rootImage");
  // Null when the rehearsal had no root image; the command origins appear only inside this object,
  // since they are looked up only for an image.
  if (rehearsal.rootImage.empty()) {
    json.Null();
  } else {
    json.BeginObject()
        .Key("path").String(rehearsal.rootImage)
        .Key("entries").Number(rehearsal.rootImageSummary.entries)
        .Key("bytes").Number(rehearsal.rootImageSummary.bytes)
        .Key("notCreated").Strings(rehearsal.rootImageSummary.notCreated)
        .Key("commands").BeginArray();
    for (const CommandOrigin& origin : rehearsal.commands) {
      json.BeginObject()
          .Key("command").String(origin.command)
          .Key("throughShell").Bool(origin.throughShell)
          .Key("found").String(origin.found)
          .Key("program").String(origin.program)
          .Key("from").String(origin.from)
          .EndObject();
    }
    json.EndArray().EndObject();
  }
  // These two sizes come from the scenario, as the device was set up; the free space beside them
  // comes from the result. "completed" follows the tool's own exit status and not the program's,
  // which is written below.
  json.Key("rootSize").Number(scenario.rootSize)
      .Key("ramDiskSizeAtStart").Number(scenario.ramDiskSize)
      .Key("rootFreeBefore").Number(result.rootFreeBefore)
      .Key("rootFreeAfter").Number(result.rootFreeAfter)
      .Key("completed").Bool(outcome.toolExit == kRehearseCompleted)
      .Key("meaning").String(outcome.meaning)
      .Key("timedOut").Bool(result.timedOut);
  json.Key("exitStatus");
  // A status exists only if the program exited by itself. Null keeps the other endings apart from
  // a real status of 0.
  if (result.exited) {
    json.Number(result.exitStatus);
  } else {
    json.Null();
  }
  json.Key("signal");
  // Only an ending that was neither an exit nor a timeout has a signal to report. After a timeout
  // both this and exitStatus are null, and "timedOut" tells why.
  if (result.exited || result.timedOut) {
    json.Null();
  } else {
    json.Number(result.termSignal);
  }
  json.Key("validatorStatus");
  // Null says that the validator did not run, which a status of 0 would hide.
  if (outcome.validatorRan) {
    json.Number(outcome.validatorStatus);
  } else {
    json.Null();
  }
  json.Key("validatorTimedOut").Bool(outcome.validatorTimedOut);
  json.Key("handOffFaults").Strings(outcome.handOffFaults);
  json.Key("verdictWarnings").Strings(outcome.warnings);
  json.Key("warnings").Strings(rehearsal.warnings);
  json.Key("syslog").BeginArray();
  for (const SyslogLine& line : result.syslog) {
    json.BeginObject()
        .Key("priority").Number(line.priority)
        .Key("priorityName").String(PriorityName(line.priority))
        .Key("facility").Number(line.facility)
        .Key("text").String(line.text)
        .Key("fromRunner").Bool(line.fromProgram)
        .Key("sender").String(line.sender)
        .EndObject();
  }
  json.EndArray()
      .Key("stdout").String(result.out)
      .Key("stderr").String(result.err);
  // One item for each record that was cut, with the amount kept beside the amount written.
  json.Key("cut").BeginArray();
  for (const CutRecord& cut : outcome.cut) {
    json.BeginObject()
        .Key("record").String(cut.record)
        .Key("kept").Number(cut.kept)
        .Key("written").Number(cut.written)
        .EndObject();
  }
  json.EndArray()
      .Key("markers").Strings(outcome.markers)
      .Key("created").Strings(result.created)
      .Key("changed").Strings(result.changed)
      .Key("deleted").Strings(result.deleted)
      .Key("deviceMounts").Strings(result.deviceMounts);
  // The same deletions, a deleted directory as one item.
  json.Key("deletedTrees").BeginArray();
  // The entry is a pointer, as are the RAM disk's entries below, so what they point to must still
  // exist when this is called.
  for (const DeletedTree& tree : outcome.deleted) {
    json.BeginObject()
        .Key("path").String(tree.entry->path)
        .Key("kind").String(KindName(tree.entry->kind))
        .Key("entries").Number(tree.entries)
        .Key("bytes").Number(tree.bytes)
        .EndObject();
  }
  json.EndArray().Key("deletedBytes").Number(outcome.deletedBytes);
  // This is the RAM disk after the run: "mounted" is false when the result lists no mounts for it,
  // and the size is the result's, which may differ from ramDiskSizeAtStart.
  json.Key("ramDisk").BeginObject()
      .Key("mounted").Bool(!result.ramDiskMounts.empty())
      .Key("size").Number(result.ramDiskSize)
      .Key("files").BeginArray();
  for (const sim::TreeEntry* entry : outcome.ramDisk) {
    json.BeginObject()
        .Key("path").String(entry->path)
        .Key("size").Number(entry->size)
        .Key("mode").String(Octal(entry->mode))
        .EndObject();
  }
  json.EndArray().EndObject()
      .Key("watchdogCalls").Strings(result.watchdogCalls)
      .Key("execRecord").BeginObject().Key("execs").BeginArray();
  // The list may be incomplete: "dropped" after it gives the count of those left out, and "why"
  // carries the result's text about the record.
  for (const sim::ExecCall& call : result.execs) {
    json.BeginObject()
        .Key("startedBy").String(call.startedBy)
        .Key("path").String(call.path)
        .Key("argv").Strings(call.argv)
        .Key("program").String(call.program)
        .Key("arm").Bool(call.arm)
        .Key("from").String(call.from)
        .EndObject();
  }
  json.EndArray()
      .Key("dropped").Number(result.execsDropped)
      .Key("why").String(result.execRecordWhy)
      .EndObject()
      .Key("feeder").String(scenario.FeederPath())
      .Key("feederStarted").Bool(result.feederStarted)
      .Key("feederAlive").Bool(result.feederAlive)
      .Key("serviceManagerInterrupts").Number(result.sigintCount)
      .Key("serviceManagerAlive").Bool(result.serviceManagerAlive)
      .Key("stillRunning").Strings(result.stillRunning)
      .Key("seconds").Raw(Seconds(result.elapsed))
      .EndObject();
  // clang-format on
  out << text << "\n";
}

// Needs no Rehearsal, so it also serves failures that come before one is filled in, such as
// options that do not parse.
void PrintCannotRehearseJson(const std::string& why, std::ostream& out) {
  std::string text;
  JsonWriter json(&text);
  json.BeginObject();
  WriteVersionMembers(&json);
  json.Key("rehearsed").Bool(false);
  json.Key("error").String(why).EndObject();
  out << text << "\n";
}

}  // namespace tools
}  // namespace vemo
