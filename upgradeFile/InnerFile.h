// The record the reader keeps for one verified inner file. Each operation
// does nothing but forward to the same operation of information, with the
// same results and the same effects on failure.
#ifndef VEMO_UPGRADEFILE_INNERFILE_H_
#define VEMO_UPGRADEFILE_INNERFILE_H_

#include <cstdint>

#include "upgradeFile/InnerFileInformation.h"

namespace vemo {
namespace upgradeFile {

class InnerFile {
 public:
  InnerFile() = default;

  bool ParseHeader(const unsigned char* data, std::uint32_t length);
  bool ValidateMD5Hash(const unsigned char* digest, std::uint32_t length) const;
  std::uint32_t FileSize() const;

  InnerFileInformation information;
};

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_INNERFILE_H_
