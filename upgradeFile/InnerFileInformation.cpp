/*
 * Reads an inner header from raw bytes and later compares a computed digest with the one it
 * carried. ParseHeader has to succeed first, as it supplies the digest that ValidateMD5Hash
 * compares with.
 */
#include "upgradeFile/InnerFileInformation.h"

#include <cstring>

#include "upgradeFile/ContainerLayout.h"

namespace vemo {
namespace upgradeFile {

bool InnerFileInformation::ParseHeader(const unsigned char* data,
                                       std::uint32_t length) {
  // Comes before the first read of data, so a short buffer is never touched.
  if (length < layout::kHeaderSize) {
    errorMessage = "Buffer is smaller than header size";
    return false;
  }
  if (std::memcmp(data + layout::kInnerMagicOffset, layout::kInnerMagic,
                  layout::kInnerMagicSize) != 0) {
    errorMessage = "Internal file header identity failed";
    return false;
  }
  // Nothing below can refuse the header, so the fields never mix two headers.
  number32a = layout::ReadBE32(data + layout::kInnerNumber32aOffset);
  number32b = layout::ReadBE32(data + layout::kInnerNumber32bOffset);
  fileSize = layout::ReadBE32(data + layout::kInnerFileSizeOffset);
  text32 = layout::ReadText(data + layout::kInnerText32Offset,
                            layout::kInnerText32Size);
  std::memcpy(contentDigest.data(), data + layout::kContentDigestOffset,
              layout::kDigestSize);
  return true;
}

bool InnerFileInformation::ValidateMD5Hash(const unsigned char* digest,
                                           std::uint32_t length) const {
  if (length < layout::kDigestSize) return false;
  // Compares raw bytes, so digest must be binary, not hexadecimal text.
  return std::memcmp(digest, contentDigest.data(), layout::kDigestSize) == 0;
}

}  // namespace upgradeFile
}  // namespace vemo
