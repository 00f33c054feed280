// The parsed container header: the carried fields, the payload total and the
// stored header digest.
//
// ParseHeader(data, length) looks at the first 128 bytes of data and returns
// true when they are a container header whose digest matches. It changes
// nothing but errorMessage when the buffer is short or the identity is wrong;
// on a digest mismatch it has already stored the fields and returns false with
// headerParsed as it was. errorMessage keeps the most recent failure; a later
// success does not clear it.
#ifndef VEMO_UPGRADEFILE_UPGRADEFILEINFORMATION_H_
#define VEMO_UPGRADEFILE_UPGRADEFILEINFORMATION_H_

#include <array>
#include <cstdint>
#include <string>

namespace vemo {
namespace upgradeFile {

class UpgradeFileInformation {
 public:
  UpgradeFileInformation() = default;

  bool ParseHeader(const unsigned char* data, std::uint32_t length);

  // Always 128, the size of a container header and of an inner header.
  std::uint32_t HeaderSize() const;

  // Payload bytes of all inner files together.
  std::uint32_t FileSize() const { return fileSize; }

  // Public so that host tools can show them; only ParseHeader writes them.
  bool headerParsed = false;
  std::uint16_t word16 = 0;
  std::string text32;
  std::string text16;
  std::string text8a;
  std::uint32_t number32a = 0;
  std::string text8b;
  std::string text8c;
  std::uint32_t number32b = 0;
  std::uint32_t fileSize = 0;
  std::array<unsigned char, 16> headerDigest{};
  std::string errorMessage;
};

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_UPGRADEFILEINFORMATION_H_
