// Scenario files taken from the host: a whole directory tree to plant in the
// device, or one file. Files are copied from the host when the device is
// built, never read into memory here. Loading stops at the first object that
// cannot be read or planted, with the reason.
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

// The readable regular host file `hostPath` planted at `devicePath`, mode
// 0644; file->size is its size now.
bool HostFile(const std::string& hostPath, const std::string& devicePath,
              PlantedFile* file, std::string* error);

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_HOSTTREE_H_
