// The fields of every value the simulator sends between its processes, in
// wire order, listed once: Fields(value, visit) calls visit(field) for each.
// The encoder, the decoder and the codec's test all walk these lists, so a
// field added here is sent, received and compared alike.
#ifndef VEMO_SIM_WIREFIELDS_H_
#define VEMO_SIM_WIREFIELDS_H_

#include <type_traits>

#include "sim/InitReport.h"
#include "sim/Result.h"

namespace vemo {
namespace sim {

// `value` is one of the structs named below, const or not; a field that is
// a vector of such structs is visited as a whole, and the visitor walks its
// items with Fields again.
template <typename Value, typename Visit>
void Fields(Value& value, Visit& visit) {
  using T = std::remove_const_t<Value>;
  if constexpr (std::is_same_v<T, SyslogLine>) {
    visit(value.facility);
    visit(value.priority);
    visit(value.ident);
    visit(value.text);
    visit(value.senderPid);
    visit(value.fromProgram);
    visit(value.sender);
  } else if constexpr (std::is_same_v<T, TreeEntry>) {
    visit(value.path);
    visit(value.kind);
    visit(value.size);
    visit(value.mode);
    visit(value.uid);
    visit(value.mtime);
    visit(value.nlink);
    visit(value.hash);
    visit(value.target);
  } else if constexpr (std::is_same_v<T, ExecCall>) {
    visit(value.pid);
    visit(value.parent);
    visit(value.path);
    visit(value.argv);
    visit(value.program);
    visit(value.arm);
    visit(value.from);
    visit(value.startedBy);
    visit(value.ancestorTraced);
  } else if constexpr (std::is_same_v<T, MountEntry>) {
    visit(value.fstype);
    visit(value.source);
    visit(value.options);
  } else if constexpr (std::is_same_v<T, InitReport>) {
    visit(value.started);
    visit(value.exited);
    visit(value.value);
    visit(value.feederAlive);
    visit(value.serviceManagerAlive);
    visit(value.stillRunning);
    visit(value.peakKib);
    visit(value.newMounts);
    visit(value.error);
  } else {
    static_assert(std::is_same_v<T, Result>, "not a wire value");
    visit(value.timedOut);
    visit(value.exited);
    visit(value.exitStatus);
    visit(value.termSignal);
    visit(value.elapsed);
    visit(value.syslog);
    visit(value.out);
    visit(value.err);
    visit(value.outWritten);
    visit(value.errWritten);
    visit(value.before);
    visit(value.after);
    visit(value.created);
    visit(value.changed);
    visit(value.deleted);
    visit(value.rootFreeBefore);
    visit(value.rootFreeAfter);
    visit(value.ramDiskOrder);
    visit(value.ramDiskMounts);
    visit(value.ramDiskSize);
    visit(value.deviceMounts);
    visit(value.watchdogCalls);
    visit(value.refusedWatchdogCalls);
    visit(value.execs);
    visit(value.execsDropped);
    visit(value.execRecordWhy);
    visit(value.sigintCount);
    visit(value.feederStarted);
    visit(value.feederAlive);
    visit(value.serviceManagerAlive);
    visit(value.stillRunning);
    visit(value.programTraced);
    visit(value.syscallTrace);
    visit(value.syscallTraceWritten);
    visit(value.upgrader);
    visit(value.upgraderMd5);
    visit(value.emulated);
    visit(value.armEmulator);
    visit(value.armEmulatorBuild);
    visit(value.oldKernel);
    visit(value.armPrograms);
    visit(value.armProgramsWhy);
    visit(value.programPeakKib);
  }
}

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_WIREFIELDS_H_
