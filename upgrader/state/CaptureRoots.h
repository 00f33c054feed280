// The device paths whose state a rehearsal needs, taken from the runner's
// and the cleanup's own constants so that the capture cannot drift from
// what they look at: the markers and the run's files, the RAM disk, the
// cleanup's trees and files, the module trees, the log folders and
// "/etc/fstab", then the feeder's path when one is given. Each is an
// absolute path without a trailing "/", and none lies below another.
#ifndef VEMO_UPGRADER_STATE_CAPTUREROOTS_H_
#define VEMO_UPGRADER_STATE_CAPTUREROOTS_H_

#include <string>
#include <vector>

namespace vemo {
namespace upgrader {
namespace state {

// `feeder` is the watchdog feeder's path as the runner is given it, or
// empty; a relative one is left out, as it names no fixed place.
std::vector<std::string> CaptureRoots(const std::string& feeder);

}  // namespace state
}  // namespace upgrader
}  // namespace vemo

#endif  // VEMO_UPGRADER_STATE_CAPTUREROOTS_H_
