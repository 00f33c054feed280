// The signature trailer: 128 bytes right after the last inner file of a
// container, past the end the header's total sets, so readers that check
// no signature never look at it.
//
//   offset size field
//   0      4    magic 5A 16 7E C3
//   4      2    version, 2
//   6      2    reserved, zero
//   8      4    signedSize: bytes signed, from 0 to the end of the last
//               inner file; equal to the trailer's own offset
//   12     8    keyId of the signing key
//   20     64   signature, Ed25519 over SignedMessage()
//   84     4    securityVersion
//   88     16   product, NUL-padded text
//   104    8    reserved, zero
//   112    16   MD5 of bytes 0-111, which tells a damaged trailer from a
//               bad signature
//
// Numbers are big-endian, as in the headers. The signed message is the
// fixed context text kContext (its NUL included), the trailer's bytes 0-19
// and 84-111 (every field but the signature and the MD5) and the SHA-256 of
// the signed bytes, in that order.
#ifndef VEMO_UPGRADEFILE_SIGNATURETRAILER_H_
#define VEMO_UPGRADEFILE_SIGNATURETRAILER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/SigningKeys.h"

namespace vemo {
namespace upgradeFile {

using ProductId = std::array<unsigned char, 16>;

struct SignatureTrailer {
  static constexpr std::size_t kSize = layout::kTrailerSize;
  static constexpr unsigned char kMagic[4] = {0x5A, 0x16, 0x7E, 0xC3};
  static constexpr std::uint16_t kVersion = 2;
  static constexpr std::size_t kVersionOffset = 4;
  static constexpr std::size_t kSignedSizeOffset = 8;
  static constexpr std::size_t kKeyIdOffset = 12;
  static constexpr std::size_t kSignatureOffset = 20;
  static constexpr std::size_t kSecurityVersionOffset = 84;
  static constexpr std::size_t kProductOffset = 88;
  static constexpr std::size_t kReservedOffset = 104;
  static constexpr std::size_t kDigestOffset = 112;
  static constexpr char kContext[] = "vemo upgrade container signature 2";
  static constexpr std::size_t kMessageSize =
      sizeof kContext + kSignatureOffset +
      (kDigestOffset - kSecurityVersionOffset) + 32;

  std::uint32_t signedSize = 0;
  KeyId keyId{};
  Signature signature{};
  std::uint32_t securityVersion = 0;
  ProductId product{};

  void Encode(unsigned char out[kSize]) const;
  // False unless data is a whole trailer of this version whose MD5 and
  // reserved bytes are right. Leaves *this untouched on failure.
  bool Decode(const unsigned char* data, std::size_t size);
  // The message the signature covers, for the SHA-256 `digest` of the
  // signed bytes and the fields of this trailer.
  void SignedMessage(const Digest256& digest,
                     unsigned char out[kMessageSize]) const;
};

// The trailer that `secret` makes for signed bytes of `signedSize` bytes
// whose SHA-256 is `digest`.
SignatureTrailer SignedTrailer(const SecretKey& secret,
                               std::uint32_t signedSize,
                               const ProductId& product,
                               std::uint32_t securityVersion,
                               const Digest256& digest);

// Pads `text` into a product field; false when it is empty, longer than
// the field, or holds a byte that is not printable ASCII.
bool MakeProductId(const std::string& text, ProductId* product);
// The product's text without its padding.
std::string ProductText(const ProductId& product);

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_SIGNATURETRAILER_H_
