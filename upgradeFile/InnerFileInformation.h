// The parsed inner header of one inner file.
//
// ParseHeader(data, length) looks at the first 128 bytes of data and returns
// true when they carry the inner identity; it then stores the fields and the
// stored content digest, without checking that digest (it covers the payload,
// which only the reader sees). On failure only errorMessage changes; a later
// success does not clear it. ValidateMD5Hash compares a computed digest with
// the stored one.
#ifndef VEMO_UPGRADEFILE_INNERFILEINFORMATION_H_
#define VEMO_UPGRADEFILE_INNERFILEINFORMATION_H_

#include <array>
#include <cstdint>
#include <string>

namespace vemo {
namespace upgradeFile {

class InnerFileInformation {
 public:
  InnerFileInformation() = default;

  bool ParseHeader(const unsigned char* data, std::uint32_t length);

  // True when length is at least 16 and the first 16 bytes at digest equal
  // contentDigest; bytes past the 16th are never read.
  bool ValidateMD5Hash(const unsigned char* digest, std::uint32_t length) const;

  // Payload bytes that follow the inner header.
  std::uint32_t FileSize() const { return fileSize; }

  // Public so that host tools can show them; only ParseHeader writes them.
  std::uint32_t number32a = 0;
  std::uint32_t number32b = 0;
  std::uint32_t fileSize = 0;
  std::string text32;
  std::array<unsigned char, 16> contentDigest{};
  std::string errorMessage;
};

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_INNERFILEINFORMATION_H_
