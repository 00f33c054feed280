// What the reader keeps of one verified inner file: where its payload lies,
// how long it is and the digest its header carries. All a later extraction
// needs, in 24 bytes, so that a container of many small inner files costs
// little more than its count.
#ifndef VEMO_UPGRADEFILE_INNERFILERECORD_H_
#define VEMO_UPGRADEFILE_INNERFILERECORD_H_

#include <cstdint>

#include "upgradeFile/ContainerLayout.h"

namespace vemo {
namespace upgradeFile {

struct InnerFileRecord {
  std::uint32_t payloadOffset = 0;
  std::uint32_t size = 0;
  unsigned char digest[layout::kDigestSize] = {};
};

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_INNERFILERECORD_H_
