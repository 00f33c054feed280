// The signature trailer: 128 bytes right after the last inner file of a
// container, where the reader never looks, so unsigned readers ignore it.
//
//   offset size field
//   0      4    magic 5A 16 7E C3
//   4      2    version (1: Ed25519 over the SHA-256 of the signed bytes)
//   6      2    reserved, zero
//   8      4    signedSize: bytes signed, from 0 to the end of the last
//               inner file; equal to the trailer's own offset
//   12     8    keyId of the signing key
//   20     64   signature
//   84     28   reserved, zero
//   112    16   MD5 of bytes 0-111, which tells a damaged trailer from a
//               bad signature
//
// Numbers are big-endian, as in the headers.
#ifndef VEMO_UPGRADEFILE_SIGNATURETRAILER_H_
#define VEMO_UPGRADEFILE_SIGNATURETRAILER_H_

#include <cstddef>
#include <cstdint>

#include "upgradeFile/SigningKeys.h"

namespace vemo {
namespace upgradeFile {

struct SignatureTrailer {
  static constexpr std::size_t kSize = 128;
  static constexpr unsigned char kMagic[4] = {0x5A, 0x16, 0x7E, 0xC3};
  static constexpr std::uint16_t kVersion = 1;
  static constexpr std::size_t kVersionOffset = 4;
  static constexpr std::size_t kSignedSizeOffset = 8;
  static constexpr std::size_t kKeyIdOffset = 12;
  static constexpr std::size_t kSignatureOffset = 20;
  static constexpr std::size_t kDigestOffset = 112;

  std::uint32_t signedSize = 0;
  KeyId keyId{};
  Signature signature{};

  void Encode(unsigned char out[kSize]) const;
  // False unless data is a whole trailer of a known version whose MD5 and
  // reserved bytes are right.
  bool Decode(const unsigned char* data, std::size_t size);
};

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_SIGNATURETRAILER_H_
