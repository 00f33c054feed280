/*
 * Writes one finished rehearsal as a report for people, in a fixed order: the device and its
 * command line, warnings, the system log and output, then a summary. PrintReport hands the same
 * Rehearsal down to a printer for each part; these read the Scenario that was set up, the Result
 * that was recorded and the Outcome judged from it, and change none of them. Log text, output and
 * the paths of listed files are escaped before they reach the stream. The scenario and result
 * pointers are followed unchecked, so both must be set.
 */
#include "tools/rehearse/RehearseReport.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/LogSafe.h"
#include "tools/ToolText.h"
#include "tools/ToolVersion.h"
#include "upgrader/RunnerTexts.h"

namespace vemo {
namespace tools {

using base::LogSafe;
using sim::Result;
using sim::Scenario;
using sim::SyslogLine;

namespace {

// Everything the run recorded is the device's text, and goes to a terminal:
// its control characters are shown escaped, as the runner logs them.

// Each line of `text` indented and made safe; a last line without its end
// gets one.
std::string Indent(const std::string& text) {
  // The text is split before LogSafe sees it, so real line ends stay line ends and are not escaped
  // with the other control characters. "a\nb" and "a\nb\n" both give two lines: after a final
  // newline, start equals the size and the loop stops. An empty line in the middle is kept as an
  // indented blank one.
  std::string out;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += "  " + LogSafe(text.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out.empty() ? "  (nothing)\n" : out;
}

// An empty list gives the word "none", so the labels in the summary can be printed without a test
// at each call.
std::string List(const std::vector<std::string>& items) {
  if (items.empty()) return "none";
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += LogSafe(item);
  }
  return out;
}

// "45.0 MiB (47185920 bytes)".
std::string Bytes(std::uint64_t bytes) {
  // The largest value, 2^64 - 1, needs 49 characters here, so 64 are enough. The exact count
  // stands beside the rounded one because one decimal can hide a page: 25161728 bytes shows as
  // 24.0 MiB although it is 4096 bytes less.
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f MiB (%llu bytes)",
                static_cast<double>(bytes) / (1 << 20),
                static_cast<unsigned long long>(bytes));
  return text;
}

// A program's architecture and MD5, and how it ran when emulated.
void PrintProgram(const RehearsedProgram& program, std::ostream& out) {
  // Continues under a line the caller has already written with the program's path. A program that
  // was not emulated gets its architecture and MD5 and nothing more.
  out << "    " << program.architecture << ", MD5 " << program.md5;
  if (program.emulated) {
    out << ", run under qemu-arm as an ARMv5TE CPU on kernel "
        << program.kernelRelease << (program.oldKernel ? " with" : " without")
        << " the 2.6.35 personality (" << program.emulator
        << (program.emulatorBuild.empty() ? "" : ", " + program.emulatorBuild)
        << ")";
  }
  out << "\n";
}

// Where `record` ends when the simulator's cap cut it; nothing when not.
std::string CutHere(const Outcome& outcome, const char* record) {
  // The note gives the full number of bytes the run wrote, not the number kept; PrintSummary lists
  // both. The first entry with this name is used.
  for (const CutRecord& cut : outcome.cut) {
    if (cut.record == record) {
      return "  (cut here: the run wrote " + std::to_string(cut.written) +
             " bytes)\n";
    }
  }
  return "";
}

// The kernel's record of what the run executed, one exec a line.
void PrintExecs(const Result& result, std::ostream& out) {
  // A reason in execRecordWhy means there is no record, so the list is left out and not shown as
  // empty, which would read as a run that started nothing.
  if (!result.execRecordWhy.empty()) {
    out << "  no record of what ran: " << LogSafe(result.execRecordWhy) << "\n";
    return;
  }
  out << "  what ran, as the kernel held each exec for the supervisor:\n";
  for (const sim::ExecCall& call : result.execs) {
    std::string who = call.startedBy;
    // resize would also shorten, so it is applied to short names alone; a longer one is printed
    // whole and pushes its row to the right.
    if (who.size() < 15) who.resize(15, ' ');
    std::string argv;
    for (const std::string& arg : call.argv) {
      argv += (argv.empty() ? "" : " ") + QuoteBytes(arg);
    }
    // Three cases. With neither program nor path the answer stays "not found"; with a path but no
    // program the path is named as not found; with a program, the arrow appears where it differs
    // from the path. Path /bin/ls, program /bin/busybox, an ARM file from the image, reads
    // "/bin/ls -> /bin/busybox, ARM, the image's".
    std::string answer = "not found";
    if (!call.program.empty()) {
      // An origin other than the three named ones falls through to "the device's", so a new origin
      // needs its own case here.
      const char* from = call.from == "stand-in"    ? "a stand-in"
                         : call.from == "image"     ? "the image's"
                         : call.from == "container" ? "the container's"
                                                    : "the device's";
      answer =
          call.path +
          (call.program != call.path ? " -> " + call.program : std::string()) +
          (call.arm ? ", ARM" : "") + ", " + from;
    } else if (!call.path.empty()) {
      answer = call.path + ": not found";
    }
    out << "    " << who << " " << LogSafe(argv) << ": " << LogSafe(answer)
        << "\n";
  }
  // Without this line a list that hit its limit would look complete.
  if (result.execsDropped > 0) {
    out << "    (and " << result.execsDropped << " more, not kept)\n";
  }
}

// The device and the command line the run had.
void PrintDevice(const Rehearsal& rehearsal, std::ostream& out) {
  const Scenario& scenario = *rehearsal.scenario;
  const Result& result = *rehearsal.result;
  out << "Rehearsal of " << rehearsal.container << " as " << upgrader::kRamDisk
      << rehearsal.name << "\n";
  out << "  root file system: " << Bytes(scenario.rootSize) << ", "
      << Bytes(result.rootFreeBefore) << " free before the run, "
      << Bytes(result.rootFreeAfter) << " after\n";
  // The commands and the exec record are shown just for a device built from an image.
  if (!rehearsal.rootImage.empty()) {
    const sim::RootImageSummary& image = rehearsal.rootImageSummary;
    out << "  root image: " << LogSafe(rehearsal.rootImage) << ", "
        << image.entries << " entries, " << Bytes(image.bytes)
        << " of files; not made: " << List(image.notCreated) << "\n";
    out << "  the runner's commands on the image:\n";
    for (const CommandOrigin& origin : rehearsal.commands) {
      std::string answer;
      // "missing" is tested first, so `found` is not looked at for such a command. Next, a `found`
      // that does not begin with a slash is no path but something the shell answers itself; the
      // test for empty protects found[0]. What remains is a file, with an arrow when it leads to
      // another program.
      if (origin.from == "missing") {
        answer = "nothing answers it: missing from the image";
      } else if (!origin.found.empty() && origin.found[0] != '/') {
        answer = "the shell's own (" + origin.program + "), the image's";
      } else {
        answer = origin.found +
                 (origin.program != origin.found ? " -> " + origin.program
                                                 : std::string()) +
                 ", " +
                 (origin.from == "stand-in" ? "a stand-in" : "the image's");
      }
      std::string name = origin.command;
      if (name.size() < 10) name.resize(10, ' ');
      out << "    " << LogSafe(name) << " " << LogSafe(answer) << "\n";
    }
    PrintExecs(result, out);
  }
  out << "  RAM disk at the start: " << Bytes(scenario.ramDiskSize) << "\n";
  // Each argument goes through QuoteBytes before the arguments are joined with spaces.
  std::string commandLine;
  for (const std::string& arg : scenario.argv) {
    commandLine += (commandLine.empty() ? "" : " ") + QuoteBytes(arg);
  }
  out << "  command line: " << commandLine << "\n";
  out << "  rehearsed by: " << VersionLine() << "\n";
  out << "  upgrader: " << rehearsal.program.path << "\n";
  PrintProgram(rehearsal.program, out);
  if (rehearsal.haveValidator) {
    out << "  validator: " << rehearsal.validator.path << ", "
        << rehearsal.validatorSize << " bytes\n";
    PrintProgram(rehearsal.validator, out);
  }
}

// What the run logged and printed.
void PrintOutput(const Result& result, const Outcome& outcome,
                 std::ostream& out) {
  out << "\nSystem log:\n";
  if (result.syslog.empty()) out << "  (nothing)\n";
  for (const SyslogLine& line : result.syslog) {
    char priority[16];
    // The width of 8 is a minimum that lines up the texts: a name of three letters gets five
    // spaces after it. A longer name is kept up to the 15 characters the buffer holds.
    std::snprintf(priority, sizeof(priority), "%-8s",
                  PriorityName(line.priority));
    std::string text = line.text;
    // One line end is dropped because LogSafe would show it as an escape and this function ends
    // the line itself. Further line ends stay in the text and are escaped, so one log entry takes
    // one line of the report.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    out << "  " << priority << LogSafe(text);
    // The cut line is the simulator's own.
    if (!line.fromProgram && line.senderPid != 0) {
      out << "  [not from the runner: sent by "
          << (line.sender.empty() ? std::string("a process now gone")
                                  : "\"" + LogSafe(line.sender) + "\"")
          << "]";
    }
    out << "\n";
  }
  out << "\nRunner output:\n"
      << Indent(result.out) << CutHere(outcome, "stdout");
  // Standard output has its heading even when empty, standard error does not. The cut note below
  // stands outside this test because it depends on outcome.cut and not on what was kept.
  if (!result.err.empty()) out << "\nRunner errors:\n" << Indent(result.err);
  out << CutHere(outcome, "stderr");
}

void PrintDeleted(const Outcome& outcome, std::ostream& out) {
  const std::vector<DeletedTree>& deleted = outcome.deleted;
  if (deleted.empty()) {
    out << "  deleted:      none\n";
    return;
  }
  // The count is of deleted trees, not of files: a directory that went with its contents is one
  // item, and its own line says how many entries it had.
  out << "  deleted:      " << deleted.size()
      << (deleted.size() == 1 ? " item, " : " items, ")
      << Bytes(outcome.deletedBytes) << "\n";
  for (const DeletedTree& tree : deleted) {
    const sim::TreeEntry& entry = *tree.entry;
    out << "    " << LogSafe(entry.path);
    // There is no default case, so a kind added to TreeEntry would print its path alone until it
    // gets a case here.
    switch (entry.kind) {
      case sim::TreeEntry::Kind::kDirectory:
        out << "/  directory with " << tree.entries
            << (tree.entries == 1 ? " entry, " : " entries, ") << tree.bytes
            << " bytes";
        break;
      case sim::TreeEntry::Kind::kFile:
        out << "  file, " << tree.bytes << " bytes";
        break;
      case sim::TreeEntry::Kind::kSymlink:
        out << "  link to " << QuoteBytes(entry.target);
        break;
      case sim::TreeEntry::Kind::kOther:
        out << "  special file";
        break;
    }
    out << "\n";
  }
}

void PrintRamDisk(const Result& result, const Outcome& outcome,
                  std::ostream& out) {
  // back() needs an element, hence the test. When there are several mounts, the last one recorded
  // gives the file system type.
  if (result.ramDiskMounts.empty()) {
    out << "  RAM disk:     not mounted\n";
  } else {
    out << "  RAM disk:     " << result.ramDiskMounts.back().fstype << ", "
        << Bytes(result.ramDiskSize) << "\n";
  }
  for (const sim::TreeEntry* entry : outcome.ramDisk) {
    out << "    " << LogSafe(entry->path) << "  " << entry->size
        << " bytes, mode " << Octal(entry->mode) << "\n";
  }
}

// The hand-off: the watchdog command, the feeder, the service manager and
// whatever else outlived the run.
void PrintHandOff(const Scenario& scenario, const Result& result,
                  std::ostream& out) {
  // The calls share one pair of quotes: calls with the arguments "x" and "y" read "watchdog x, y".
  out << "  watchdog:     "
      << (result.watchdogCalls.empty()
              ? std::string("not run")
              : "\"watchdog " + List(result.watchdogCalls) + "\"")
      << "\n";
  // An empty path means the scenario names no feeder, and its line is left out. Otherwise the line
  // gives three separate facts, since a feeder may have started and then ended, or still run after
  // its file was deleted.
  const std::string feeder = scenario.FeederPath();
  if (!feeder.empty()) {
    out << "  feeder:       " << feeder
        << (result.feederStarted ? " started" : " not started")
        << (result.feederAlive ? ", still running" : ", not running")
        << (result.WasDeleted(feeder) ? ", deleted" : ", not deleted") << "\n";
  }
  out << "  interrupts:   " << result.sigintCount << " to the service manager"
      << (result.serviceManagerAlive ? "" : " (which did not survive)") << "\n";
  if (!result.stillRunning.empty()) {
    out << "  left running: " << List(result.stillRunning) << "\n";
  }
}

void PrintSummary(const Rehearsal& rehearsal, std::ostream& out) {
  const Result& result = *rehearsal.result;
  const Outcome& outcome = rehearsal.outcome;
  out << "\nSummary:\n";
  // exitStatus is read only if the run exited; otherwise the meaning alone explains how it ended.
  if (result.exited) {
    out << "  exit status:  " << result.exitStatus << " ("
        << LogSafe(outcome.meaning) << ")\n";
  } else {
    out << "  exit status:  none (" << LogSafe(outcome.meaning) << ")\n";
  }
  // A finished validator is tested before a timed-out one, so validatorStatus is read only where
  // the validator ran to a status. Status 0 is a pass and any other a failure.
  if (outcome.validatorRan) {
    out << "  validator:    status " << outcome.validatorStatus
        << (outcome.validatorStatus == 0 ? " (passed)" : " (failed)") << "\n";
  } else if (outcome.validatorTimedOut) {
    out << "  validator:    timed out (still running at the time limit)\n";
  } else {
    out << "  validator:    not run\n";
  }
  out << "  markers left: " << List(outcome.markers) << "\n";
  PrintDeleted(outcome, out);
  out << "  created:      " << List(result.created) << "\n";
  out << "  changed:      " << List(result.changed) << "\n";
  out << "  mounted:      " << List(result.deviceMounts) << "\n";
  PrintRamDisk(result, outcome, out);
  PrintHandOff(*rehearsal.scenario, result, out);
  // Faults of the hand-off stand apart from warnings and in capitals, because a failed hand-off
  // makes the exit status 1 even when the upgrade completed.
  for (const std::string& fault : outcome.handOffFaults) {
    out << "  HAND-OFF FAILED: " << fault << "\n";
  }
  for (const std::string& warning : outcome.warnings) {
    out << "  warning:      " << LogSafe(warning) << "\n";
  }
  // Gathers the cuts of all records, so one that has no CutHere note in the output part is
  // reported too.
  for (const CutRecord& cut : outcome.cut) {
    out << "  record cut:   " << cut.record << " after " << cut.kept << " of "
        << cut.written << " bytes written\n";
  }
  out << "  time:         " << Seconds(result.elapsed) << " s\n";
}

}  // namespace

// The warnings printed here belong to the rehearsal and come before the run's output; those of the
// outcome come later, inside the summary.
void PrintReport(const Rehearsal& rehearsal, std::ostream& out) {
  PrintDevice(rehearsal, out);
  for (const std::string& warning : rehearsal.warnings) {
    out << "  warning: " << warning << "\n";
  }
  PrintOutput(*rehearsal.result, rehearsal.outcome, out);
  PrintSummary(rehearsal, out);
}

}  // namespace tools
}  // namespace vemo
