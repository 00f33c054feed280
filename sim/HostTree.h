// Scenario files taken from the host: a whole directory tree to plant in the
// device, or one file's bytes. Reading stops at the first object that cannot
// be read or planted, with the reason.
#ifndef VEMO_SIM_HOSTTREE_H_
#define VEMO_SIM_HOSTTREE_H_

#include <string>
#include <vector>

#include "sim/Scenario.h"

namespace vemo {
namespace sim {

// Appends the tree below the host directory `hostDir` to *files, parents
// before their children, at the same paths below the device's "/"
// (hostDir/var/log/x becomes /var/log/x). Modes and modification times are
// kept; a file met again under another name becomes a hard link. Sockets,
// devices and FIFOs are refused.
bool LoadHostTree(const std::string& hostDir, std::vector<PlantedFile>* files,
                  std::string* error);

// The whole of the regular file `path`.
bool ReadHostFile(const std::string& path, std::string* bytes,
                  std::string* error);

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_HOSTTREE_H_
