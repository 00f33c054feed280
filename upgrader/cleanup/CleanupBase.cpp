#include "upgrader/cleanup/CleanupBase.h"

#include <unistd.h>

#include "upgrader/utils/FileUtils.h"

namespace vemo {
namespace upgrader {
namespace cleanup {

CleanupBase::CleanupBase(unsigned int required)
    : freeSpace(0), freeSpaceRequired(required) {}

CleanupBase::~CleanupBase() = default;

bool CleanupBase::RequireCleanup(bool& need) {
  if (!CalculateFreespace()) return false;
  need = freeSpace < freeSpaceRequired;
  return true;
}

bool CleanupBase::CalculateFreespace() {
  // Deletions only show up in the free count once their blocks have been
  // released, which the flush forces.
  sync();
  return utils::MountFreeSpace("/", freeSpace);
}

bool CleanupBase::EnoughFreeSpace() const {
  return freeSpace >= freeSpaceRequired;
}

unsigned int CleanupBase::FreeSpace() const { return freeSpace; }

unsigned int CleanupBase::FreeSpaceRequired() const {
  return freeSpaceRequired;
}

}  // namespace cleanup
}  // namespace upgrader
}  // namespace vemo
