/*
 * Checks one container header and copies its fields out. The tests run in order: the length, the
 * identity bytes, then an MD5 over the leading part of the header compared with the digest the
 * header carries. Text and big-endian numbers are read at the fixed offsets of ContainerLayout.h,
 * so a change to that layout changes what is accepted here.
 */
#include "upgradeFile/UpgradeFileInformation.h"

#include <cstring>

#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/Md5.h"

namespace vemo {
namespace upgradeFile {

bool UpgradeFileInformation::ParseHeader(const unsigned char* data,
                                         std::uint32_t length) {
  // Has to come first: the reads below use fixed offsets and never look at length again.
  if (length < layout::kHeaderSize) {
    errorMessage = "Buffer is smaller than header size";
    return false;
  }
  if (std::memcmp(data + layout::kContainerMagicOffset, layout::kContainerMagic,
                  layout::kContainerMagicSize) != 0) {
    errorMessage = "Header identity failed";
    return false;
  }

  // The fields are stored before the digest is checked so that a damaged
  // header can still be shown as it stands.
  word16 = layout::ReadBE16(data + layout::kWord16Offset);
  text32 = layout::ReadText(data + layout::kText32Offset, layout::kText32Size);
  text16 = layout::ReadText(data + layout::kText16Offset, layout::kText16Size);
  text8a = layout::ReadText(data + layout::kText8aOffset, layout::kText8Size);
  number32a = layout::ReadBE32(data + layout::kNumber32aOffset);
  text8b = layout::ReadText(data + layout::kText8bOffset, layout::kText8Size);
  text8c = layout::ReadText(data + layout::kText8cOffset, layout::kText8Size);
  number32b = layout::ReadBE32(data + layout::kNumber32bOffset);
  fileSize = layout::ReadBE32(data + layout::kFileSizeOffset);
  std::memcpy(headerDigest.data(), data + layout::kHeaderDigestOffset,
              layout::kDigestSize);

  Md5State state;
  md5_init(&state);
  md5_append(&state, data, static_cast<int>(layout::kDigestedPrefix));
  unsigned char computed[layout::kDigestSize];
  md5_finish(&state, computed);
  if (std::memcmp(computed, headerDigest.data(), layout::kDigestSize) != 0) {
    errorMessage = "Header MD5 check failed";
    return false;
  }
  // Reached only when the digest matched; no path here sets the flag back to false.
  headerParsed = true;
  return true;
}

std::uint32_t UpgradeFileInformation::HeaderSize() const {
  return layout::kHeaderSize;
}

}  // namespace upgradeFile
}  // namespace vemo
