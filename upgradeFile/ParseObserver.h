// Told of each part of a container as the reader verifies it, so that a
// tool can show every header without the reader keeping them: the container
// header once, then each verified inner file in order. Nothing is reported
// of a part that failed. The references are valid only during the call.
#ifndef VEMO_UPGRADEFILE_PARSEOBSERVER_H_
#define VEMO_UPGRADEFILE_PARSEOBSERVER_H_

#include <cstdint>

#include "upgradeFile/InnerFileInformation.h"
#include "upgradeFile/UpgradeFileInformation.h"

namespace vemo {
namespace upgradeFile {

class ParseObserver {
 public:
  virtual ~ParseObserver() = default;
  virtual void HeaderVerified(const UpgradeFileInformation& header) = 0;
  virtual void InnerFileVerified(std::uint32_t index,
                                 std::uint32_t payloadOffset,
                                 const InnerFileInformation& inner) = 0;
};

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_PARSEOBSERVER_H_
