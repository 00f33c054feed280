#include "upgrader/cleanup/LogChoice.h"

namespace vemo {
namespace upgrader {
namespace cleanup {

int ChooseOldestLog(const std::array<bool, kLogFamilyCount>& found,
                    const std::array<std::int64_t, kLogFamilyCount>& times) {
  // A time of 0 means the archive's time could not be read, so it says
  // nothing about age and does not compete. But a pass that found anything
  // must delete something, or the stage would stall on unreadable times.
  int oldest = kNoLogFamily;
  int firstFound = kNoLogFamily;
  for (int i = 0; i < kLogFamilyCount; ++i) {
    if (!found[i]) continue;
    if (firstFound == kNoLogFamily) firstFound = i;
    if (times[i] == 0) continue;
    // Strictly smaller: on a tie the earlier family keeps the choice.
    if (oldest == kNoLogFamily || times[i] < times[oldest]) oldest = i;
  }
  return oldest != kNoLogFamily ? oldest : firstFound;
}

}  // namespace cleanup
}  // namespace upgrader
}  // namespace vemo
