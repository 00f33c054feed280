#include "upgradeFile/SignatureTrailer.h"

#include <cstring>

#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/Md5.h"

namespace vemo {
namespace upgradeFile {

namespace {

void TrailerDigest(const unsigned char* data, unsigned char out[16]) {
  Md5State state;
  md5_init(&state);
  md5_append(&state, data, static_cast<int>(SignatureTrailer::kDigestOffset));
  md5_finish(&state, out);
}

}  // namespace

void SignatureTrailer::Encode(unsigned char out[kSize]) const {
  std::memset(out, 0, kSize);
  std::memcpy(out, kMagic, sizeof kMagic);
  layout::WriteBE16(out + kVersionOffset, kVersion);
  layout::WriteBE32(out + kSignedSizeOffset, signedSize);
  std::memcpy(out + kKeyIdOffset, keyId.data(), keyId.size());
  std::memcpy(out + kSignatureOffset, signature.data(), signature.size());
  TrailerDigest(out, out + kDigestOffset);
}

bool SignatureTrailer::Decode(const unsigned char* data, std::size_t size) {
  if (size < kSize || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    return false;
  }
  unsigned char digest[16];
  TrailerDigest(data, digest);
  if (std::memcmp(digest, data + kDigestOffset, sizeof digest) != 0 ||
      layout::ReadBE16(data + kVersionOffset) != kVersion) {
    return false;
  }
  const std::size_t reservedAt = kSignatureOffset + signature.size();
  for (std::size_t i = reservedAt; i < kDigestOffset; ++i) {
    if (data[i] != 0) return false;
  }
  if (data[6] != 0 || data[7] != 0) return false;
  signedSize = layout::ReadBE32(data + kSignedSizeOffset);
  std::memcpy(keyId.data(), data + kKeyIdOffset, keyId.size());
  std::memcpy(signature.data(), data + kSignatureOffset, signature.size());
  return true;
}

}  // namespace upgradeFile
}  // namespace vemo
