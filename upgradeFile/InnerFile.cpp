/*
 * Passes each call straight to information, so the parsed fields, the stored digest and the error
 * text live there and nowhere else.
 */
#include "upgradeFile/InnerFile.h"

namespace vemo {
namespace upgradeFile {

bool InnerFile::ParseHeader(const unsigned char* data, std::uint32_t length) {
  return information.ParseHeader(data, length);
}

bool InnerFile::ValidateMD5Hash(const unsigned char* digest,
                                std::uint32_t length) const {
  return information.ValidateMD5Hash(digest, length);
}

std::uint32_t InnerFile::FileSize() const { return information.FileSize(); }

}  // namespace upgradeFile
}  // namespace vemo
