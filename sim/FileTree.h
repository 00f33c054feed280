// Snapshots of a device's file tree, and what changed between two of them.
#ifndef VEMO_SIM_FILETREE_H_
#define VEMO_SIM_FILETREE_H_

#include <string>
#include <vector>

#include "sim/Result.h"

namespace vemo {
namespace sim {

// Walks the host directory `root`, which stands for the device's "/", and
// returns every object below it as device paths, sorted by path, "/" itself
// left out. The device paths in `excluded` and everything below them are
// left out too. Symbolic links are recorded, never followed. Returns false
// with *error when `root` cannot be read; objects that vanish or cannot be
// read during the walk are recorded as far as they could be. With
// `livePath` given, the subtree at that device path, itself included, is
// read below the host directory `liveRoot` instead.
bool CaptureTree(const std::string& root,
                 const std::vector<std::string>& excluded,
                 std::vector<TreeEntry>* entries, std::string* error,
                 const std::string& liveRoot = std::string(),
                 const std::string& livePath = std::string());

// Device paths only in `after` (created), only in `before` (deleted), and in
// both but different (changed): for files and links any of kind, size,
// mode, owner, link count, contents, target or modification time; for
// directories kind, mode and owner only, since their times move with every
// entry made or removed in them. Each list is sorted.
void DiffTrees(const std::vector<TreeEntry>& before,
               const std::vector<TreeEntry>& after,
               std::vector<std::string>* created,
               std::vector<std::string>* changed,
               std::vector<std::string>* deleted);

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_FILETREE_H_
