// Removes a directory and everything below it, for scratch and run
// directories that a test or a simulated device filled.
#ifndef VEMO_BASE_REMOVETREE_H_
#define VEMO_BASE_REMOVETREE_H_

#include <string>

namespace vemo {
namespace base {

// Removes `path` and what lies below it, depth first. A symbolic link is
// removed, never followed, and nothing on another file system mounted
// below `path` is touched (the directory it is mounted on stays, and so do
// its parents). What cannot be removed stays; nothing reports it.
void RemoveTree(const std::string& path);

}  // namespace base
}  // namespace vemo

#endif  // VEMO_BASE_REMOVETREE_H_
