// `upgrade-tool rehearse CONTAINER --scenarios FILE`: the container
// rehearsed on every device state of a list, each on a simulated device of
// its own, --jobs at a time, with a summary table (or one JSON object) and,
// with --junit, a JUnit XML report. --shard K/N takes every N-th scenario
// from the K-th on, so that N machines share a list.
//
// Exit status: 0 when every scenario of the share passed; 2 when the list
// is unusable, the JUnit report cannot be written or a scenario could not
// be rehearsed; else 1. What stops the whole list is said on standard
// error and, with --json, as the object of a rehearsal that could not run;
// with --junit it replaces the old report as its one error, unless the
// report's place is what stopped it.
#ifndef VEMO_TOOLS_REHEARSE_FLEET_H_
#define VEMO_TOOLS_REHEARSE_FLEET_H_

#include <ostream>

#include "tools/rehearse/RehearseOptions.h"

namespace vemo {
namespace tools {

int RehearseFleet(const RehearseOptions& options, std::ostream& out,
                  std::ostream& err);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_REHEARSE_FLEET_H_
