#include "base/RemoveTree.h"

#include <ftw.h>
#include <unistd.h>

namespace vemo {
namespace base {

namespace {

int RemoveEntry(const char* path, const struct stat*, int type, FTW*) {
  if (type == FTW_DP) {
    rmdir(path);
  } else {
    unlink(path);
  }
  return 0;
}

}  // namespace

// FTW_PHYS keeps a planted link from taking the walk outside the tree, and
// FTW_MOUNT keeps it off whatever happens to be mounted below it (a run's
// directory may still hold a device's mounts when its removal starts).
void RemoveTree(const std::string& path) {
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

}  // namespace base
}  // namespace vemo
