// The choice a pass of the log stage makes between the three log families,
// given in the order home logs, messages archives, syslog archives.
#ifndef VEMO_UPGRADER_CLEANUP_LOGCHOICE_H_
#define VEMO_UPGRADER_CLEANUP_LOGCHOICE_H_

#include <array>
#include <cstdint>

namespace vemo {
namespace upgrader {
namespace cleanup {

constexpr int kLogFamilyCount = 3;
constexpr int kNoLogFamily = -1;

// Index of the family to delete from, given which families found an archive
// and the times they reported: the smallest non-zero time (signed), the first
// in order on a tie; when every family that found one reported 0, the first
// of them. kNoLogFamily when none found an archive.
int ChooseOldestLog(const std::array<bool, kLogFamilyCount>& found,
                    const std::array<std::int64_t, kLogFamilyCount>& times);

}  // namespace cleanup
}  // namespace upgrader
}  // namespace vemo

#endif  // VEMO_UPGRADER_CLEANUP_LOGCHOICE_H_
