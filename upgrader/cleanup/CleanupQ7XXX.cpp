#include "upgrader/cleanup/CleanupQ7XXX.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/PrintLine.h"
#include "upgrader/cleanup/CleanupLists.h"
#include "upgrader/cleanup/LogChoice.h"
#include "upgrader/cleanup/OldFileFinders.h"
#include "upgrader/utils/ChildProcess.h"
#include "upgrader/utils/FileUtils.h"

namespace vemo {
namespace upgrader {
namespace cleanup {

namespace {

using base::PrintLine;

void Say(const char* line) { PrintLine("%s\n", line); }

using Interrupt = const volatile std::sig_atomic_t*;

bool Stopped(Interrupt interrupt) {
  return interrupt != nullptr && *interrupt != 0;
}

// Nothing the plan deletes is essential, so neither a failed command nor a
// failed unlink stops a stage; their outcomes are deliberately dropped. An
// interruption does stop it: no deletion starts after one, so a run told to
// end hands off before the next file goes.
void Run(Interrupt interrupt, const std::string& command) {
  if (Stopped(interrupt)) return;
  const int status = upgrader::utils::RunShellCommand(command, interrupt);
  static_cast<void>(status);
}

void Remove(Interrupt interrupt, const char* path) {
  if (Stopped(interrupt)) return;
  const int status = unlink(path);
  static_cast<void>(status);
}

// A failed measurement leaves the previous value standing, which reads as
// "nothing was freed" and lets the plan carry on.
bool MeasuredEnough(CleanupBase& plan) {
  plan.CalculateFreespace();
  return plan.EnoughFreeSpace();
}

bool Finish(CleanupBase& plan, const char* line, bool& done) {
  Say(line);
  PrintLine("FreeSpace: %u\n", plan.FreeSpace());
  PrintLine("Required: %u\n", plan.FreeSpaceRequired());
  done = true;
  sync();
  return true;
}

std::string RemoveTreeCommand(const char* tree) {
  return std::string("rm -rf ") + tree;
}

void ClearStaticFiles(CleanupBase&, Interrupt interrupt) {
  for (const char* tree : kStaticTrees) {
    Run(interrupt, RemoveTreeCommand(tree));
  }
  for (const char* file : kStaticFiles) Remove(interrupt, file);
}

void ClearKernelModules(CleanupBase&, Interrupt interrupt) {
  for (const KernelModules& row : kKernelModules) {
    bool matches = false;
    // Only a successful lookup that saw no match removes a tree: when the
    // running kernel can't be told, every tree may be the running one's.
    if (utils::MatchesKernelVersion(row.version, matches) && !matches) {
      Run(interrupt, RemoveTreeCommand(row.tree));
    }
  }
}

struct LogFamily {
  bool (*findTime)(std::int64_t&);
  bool (*findPath)(std::string&);
  bool (*unlinkOldest)();
};

// In the order that breaks ties (LogChoice.h).
constexpr std::array<LogFamily, kLogFamilyCount> kLogFamilies = {{
    {utils::FindEarliestHomeLogTime, utils::FindEarliestHomeLogPath,
     utils::UnlinkEarliestHomeLogFile},
    {utils::FindEarliestVarLogMessageTime, utils::FindEarliestVarLogMessagePath,
     utils::UnlinkEarliestVarLogMessage},
    {utils::FindEarliestVarLogSyslogTime, utils::FindEarliestVarLogSyslogPath,
     utils::UnlinkEarliestVarLogSyslogTime},
}};

// One archive per pass, the oldest of all families, until enough is free or
// nothing is left. Ends with enough space or without; the caller measures.
// The log directories need not be root's: a program that adds an archive
// for each one deleted would keep the stage going for ever, the feeder
// feeding the watchdog all the while. So the stage makes at most as many
// passes as there were archives when it began.
void ClearOldLogs(CleanupBase& plan, Interrupt interrupt) {
  std::array<bool, kLogFamilyCount> active;
  active.fill(true);
  for (int passes = utils::CountLogArchives(); passes > 0; --passes) {
    if (Stopped(interrupt)) return;
    std::array<bool, kLogFamilyCount> found{};
    std::array<std::int64_t, kLogFamilyCount> times{};
    for (int i = 0; i < kLogFamilyCount; ++i) {
      if (active[i]) found[i] = kLogFamilies[i].findTime(times[i]);
    }
    const int chosen = ChooseOldestLog(found, times);
    if (chosen == kNoLogFamily) return;

    const LogFamily& family = kLogFamilies[chosen];
    std::string path;
    const bool located = family.findPath(path);
    family.unlinkOldest();
    // An archive that outlives its remover (a read-only mount, say) would
    // be chosen by every later pass and the stage would never end; its
    // family sits out the rest of the stage so the others still get cleaned.
    if (located && upgrader::utils::FileExists(path)) active[chosen] = false;

    if (MeasuredEnough(plan)) return;
  }
}

void ClearExtraFiles(CleanupBase&, Interrupt interrupt) {
  for (const char* tree : kExtraTrees) {
    Run(interrupt, RemoveTreeCommand(tree));
  }
  for (const char* file : kExtraFiles) Remove(interrupt, file);
  for (const Superseded& library : kSuperseded) {
    if (!upgrader::utils::FileExists(library.successor)) continue;
    for (const char* older : library.older) {
      if (older != nullptr) Remove(interrupt, older);
    }
  }
}

// The stages in the order they run, what is least missed first. Only the
// log stage measures as it goes; the plan measures after each.
struct Stage {
  const char* announcement;  // printed before the stage
  void (*clear)(CleanupBase& plan, Interrupt interrupt);
  const char* enough;  // printed when the stage made enough room
};

constexpr Stage kStages[] = {
    {"Clearing unused static files", ClearStaticFiles,
     "Enough space created after clearing static files"},
    {"Clearing unused kernel modules", ClearKernelModules,
     "Enough space created after clearing kernel modules"},
    {"Clearing logs files", ClearOldLogs,
     "Enough space created after clearing old logs"},
    {"Clearing extra files", ClearExtraFiles,
     "Enough space created after clearing extra files"},
};

}  // namespace

CleanupQ7XXX::CleanupQ7XXX(unsigned int required,
                           const volatile std::sig_atomic_t* interruptFlag)
    : CleanupBase(required), interrupt(interruptFlag) {}

CleanupQ7XXX::~CleanupQ7XXX() = default;

bool CleanupQ7XXX::Interrupted() const { return Stopped(interrupt); }

bool CleanupQ7XXX::PerformCleanup(bool& done) {
  if (MeasuredEnough(*this)) {
    return Finish(*this, "Enough space existed without needing to clear files",
                  done);
  }
  // Each stage ends with a look at the interruption, so only the first
  // needs one before it.
  if (Interrupted()) return true;
  for (const Stage& stage : kStages) {
    Say(stage.announcement);
    stage.clear(*this, interrupt);
    if (Interrupted()) return true;
    if (MeasuredEnough(*this)) return Finish(*this, stage.enough, done);
  }
  // Not enough after every stage: `done` stays as the caller set it.
  return true;
}

}  // namespace cleanup
}  // namespace upgrader
}  // namespace vemo
