// What a rehearsal found, judged from the simulator's result as the device's
// upgrade machinery would see it: whether the upgrade completed, what the
// validator said, which markers the run left, what it deleted and what it
// put in the new RAM disk. The human report and the JSON object both print
// this, so they cannot disagree.
#ifndef VEMO_TOOLS_REHEARSE_JUDGEMENT_H_
#define VEMO_TOOLS_REHEARSE_JUDGEMENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/Result.h"
#include "sim/RootImage.h"
#include "sim/Scenario.h"
#include "tools/rehearse/CommandOrigins.h"

namespace vemo {
namespace tools {

// The rehearse command's exit statuses.
constexpr int kRehearseCompleted = 0;
constexpr int kRehearseNotCompleted = 1;
constexpr int kCannotRehearse = 2;

// A device object that the run deleted and whose parent is still there.
// A deleted directory stands for everything below it, so a module tree
// removed as a whole is one item, not one per file.
struct DeletedTree {
  const sim::TreeEntry* entry = nullptr;  // as it was before the run
  std::size_t entries = 0;                // below it, for a directory
  std::uint64_t bytes = 0;  // of its regular files, itself included
};

// A record of the run that was cut at the simulator's cap: "stdout",
// "stderr" or "syscalls", the bytes kept and the bytes the run wrote.
struct CutRecord {
  std::string record;
  std::uint64_t kept = 0;
  std::uint64_t written = 0;
};

struct Outcome {
  int toolExit = kRehearseNotCompleted;
  std::string meaning;  // one line on how the run ended
  bool validatorRan = false;
  int validatorStatus = 0;
  // The three files were installed and the validator had not spoken when
  // the time limit ended the run: it was still running.
  bool validatorTimedOut = false;
  // What the hand-off failed to do: the feeder outlived the run, the
  // watchdog command did not run. Any of them fails the rehearsal.
  std::vector<std::string> handOffFaults;
  // What the run did that does not fail it but that a release engineer
  // should see: processes still running when the runner ended.
  std::vector<std::string> warnings;
  std::vector<std::string> markers;  // the run's markers still present
  std::vector<const sim::TreeEntry*> ramDisk;  // in the RAM disk afterwards
  std::vector<DeletedTree> deleted;            // in path order
  std::uint64_t deletedBytes = 0;
  std::vector<CutRecord> cut;  // in the order stdout, stderr, syscalls
};

// The program that was rehearsed, so that a release engineer can tell it
// is the one that ships.
struct RehearsedProgram {
  std::string path;
  std::string architecture;   // "32-bit ARM", "x86-64", ...
  std::string md5;            // of the whole file, lower-case hex
  bool emulated = false;      // ran under qemu as an ARMv5TE CPU
  std::string kernelRelease;  // the release qemu reported, when emulated
  // When emulated: the emulator (a host path, or the host's registration),
  // what it was built from (empty for Debian's own or the host's), and
  // whether it refused what 2.6.35 lacks.
  std::string emulator;
  std::string emulatorBuild;
  bool oldKernel = false;
};

// One rehearsal: the container as given and as named in the RAM disk, the
// device it ran on and what came of it. Points into values the caller keeps.
struct Rehearsal {
  std::string container;
  std::string name;
  RehearsedProgram program;
  // The container's validator (inner file 2), when it has one: path names
  // it as "inner file 2", the MD5 is that of its payload.
  bool haveValidator = false;
  RehearsedProgram validator;
  std::uint64_t validatorSize = 0;
  // What a release engineer should know about the container itself.
  std::vector<std::string> warnings;
  // The root image the device was built from, as read before the run;
  // rootImage empty for the simulator's own tree.
  std::string rootImage;
  sim::RootImageSummary rootImageSummary;
  // With a root image: what answers each command the runner runs.
  std::vector<CommandOrigin> commands;
  const sim::Scenario* scenario = nullptr;
  const sim::Result* result = nullptr;
  Outcome outcome;
};

Outcome Judge(const sim::Result& result);

// Texts both forms of the report share: a mode as "0644", a time as
// seconds with two decimals.
std::string Octal(unsigned int mode);
std::string Seconds(std::chrono::milliseconds elapsed);

// "err", "debug" and so on for a syslog priority; "?" out of range.
const char* PriorityName(int priority);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_REHEARSE_JUDGEMENT_H_
