// A device state that device-state captured (schemas/device-state.schema.json)
// made into the simulated device that a rehearsal runs on: the same kernel
// text, root and RAM disk sizes, free space on "/", and every captured
// entry with its name, type, size (as real bytes, zeros, since no contents
// were captured), mode, owner, modification time (whole seconds) and link
// target; names of one file (the same device and inode) are one file
// again. The simulator's own "/etc/fstab" stays, which names the RAM disk
// as a device's does; entries whose status could not be read are left out.
//
// A manifest that cannot be a device's state is refused with the reason,
// before anything is built: a file larger than kMaxManifestBytes, not one
// JSON object, another schemaVersion, more than 100000 entries, a path
// that is not absolute or holds an empty, "." or ".." component, a path
// outside the captured roots or given twice, a root other than what
// device-state captures (its fixed ones, and one more for the feeder), a
// type the simulator cannot plant (sockets, devices), an owner outside the
// device's ids, a free space that is not a whole number of pages, or files
// that take more than the file system holding them.
#ifndef VEMO_TOOLS_REHEARSE_STATEMANIFEST_H_
#define VEMO_TOOLS_REHEARSE_STATEMANIFEST_H_

#include <cstdint>
#include <string>

#include "sim/Scenario.h"

namespace vemo {
namespace tools {

// The largest manifest read: 100000 entries of long paths fit well.
inline constexpr std::uint64_t kMaxManifestBytes = 64ull << 20;

// Reads the manifest at `path` into *scenario (its sizes, free space,
// kernel text, and its files appended). False with *error, which names
// `path`, and *scenario untouched when the manifest is refused.
bool LoadStateManifest(const std::string& path, sim::Scenario* scenario,
                       std::string* error);

// The same for the text of a manifest; `where` names it in errors.
bool ApplyStateManifest(const std::string& text, const std::string& where,
                        sim::Scenario* scenario, std::string* error);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_REHEARSE_STATEMANIFEST_H_
