// What the device's init tells the simulator when the run has ended: whether
// the program started and how it ended, and which processes outlived it. A
// plain value, sent over a pipe in the simulator's wire format
// (ResultCodec.h).
#ifndef VEMO_SIM_INITREPORT_H_
#define VEMO_SIM_INITREPORT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vemo {
namespace sim {

struct InitReport {
  bool started = false;  // false: the program could not be started (error)
  bool exited = false;   // ended by exit (value: status) or a signal (value)
  int value = 0;
  bool feederAlive = false;
  bool serviceManagerAlive = false;
  std::vector<std::string> stillRunning;  // names of other live processes
  std::uint64_t peakKib = 0;              // the program's peak resident memory
  // The file systems mounted in the device's mount namespace after the
  // program ended that were not there when it started, as "TYPE at PATH",
  // from init's own /proc.
  std::vector<std::string> newMounts;
  std::string error;
};

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_INITREPORT_H_
