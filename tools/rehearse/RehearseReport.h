// The rehearsal as a person reads it: the device, the system log with
// priorities, the runner's output and a summary of what the run left.
#ifndef VEMO_TOOLS_REHEARSE_REHEARSEREPORT_H_
#define VEMO_TOOLS_REHEARSE_REHEARSEREPORT_H_

#include <ostream>

#include "tools/rehearse/Judgement.h"

namespace vemo {
namespace tools {

void PrintReport(const Rehearsal& rehearsal, std::ostream& out);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_REHEARSE_REHEARSEREPORT_H_
