/*
 * Turns the trailer's fields into their 128 bytes and back, and builds the message that its
 * signature covers. Encode writes the MD5 last, over everything before it, and Decode accepts
 * nothing until that MD5 matches. SignedMessage takes its bytes from Encode, so the signed form
 * and the stored form of a field cannot drift apart. SignedTrailer fills the fields first and
 * signs last.
 */
#include "upgradeFile/SignatureTrailer.h"

#include <cstring>
#include <string>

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

bool AllZero(const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

}  // namespace

void SignatureTrailer::Encode(unsigned char out[kSize]) const {
  // Clears the reserved ranges, bytes 6-7 and 104-111, which no later line writes and which Decode
  // demands to be zero.
  std::memset(out, 0, kSize);
  std::memcpy(out, kMagic, sizeof kMagic);
  layout::WriteBE16(out + kVersionOffset, kVersion);
  layout::WriteBE32(out + kSignedSizeOffset, signedSize);
  std::memcpy(out + kKeyIdOffset, keyId.data(), keyId.size());
  std::memcpy(out + kSignatureOffset, signature.data(), signature.size());
  layout::WriteBE32(out + kSecurityVersionOffset, securityVersion);
  std::memcpy(out + kProductOffset, product.data(), product.size());
  TrailerDigest(out, out + kDigestOffset);
}

bool SignatureTrailer::Decode(const unsigned char* data, std::size_t size) {
  // The size test must come first: the comparison and all later reads assume kSize readable bytes.
  // Longer input is accepted and its tail ignored.
  if (size < kSize || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    return false;
  }
  unsigned char digest[16];
  TrailerDigest(data, digest);
  // An older version is refused like a damaged trailer: its signature does
  // not cover the fields that bind a container to a product and a level.
  if (std::memcmp(digest, data + kDigestOffset, sizeof digest) != 0 ||
      layout::ReadBE16(data + kVersionOffset) != kVersion ||
      !AllZero(data + 6, 2) ||
      !AllZero(data + kReservedOffset, kDigestOffset - kReservedOffset)) {
    return false;
  }
  signedSize = layout::ReadBE32(data + kSignedSizeOffset);
  std::memcpy(keyId.data(), data + kKeyIdOffset, keyId.size());
  std::memcpy(signature.data(), data + kSignatureOffset, signature.size());
  securityVersion = layout::ReadBE32(data + kSecurityVersionOffset);
  std::memcpy(product.data(), data + kProductOffset, product.size());
  return true;
}

// The context keeps a signature made here from being valid for any other
// message the same key signs, and the fields are signed so that none of
// them can be changed without breaking it.
void SignatureTrailer::SignedMessage(const Digest256& digest,
                                     unsigned char out[kMessageSize]) const {
  // Encode also writes the current signature and an MD5, but neither is copied below, so the
  // message is the same before and after signing. The parts are 35 + 20 + 28 + 32 = 115 bytes,
  // exactly kMessageSize.
  unsigned char fields[kSize];
  Encode(fields);
  unsigned char* at = out;
  std::memcpy(at, kContext, sizeof kContext);
  at += sizeof kContext;
  std::memcpy(at, fields, kSignatureOffset);
  at += kSignatureOffset;
  std::memcpy(at, fields + kSecurityVersionOffset,
              kDigestOffset - kSecurityVersionOffset);
  at += kDigestOffset - kSecurityVersionOffset;
  std::memcpy(at, digest.data(), digest.size());
}

SignatureTrailer SignedTrailer(const SecretKey& secret,
                               std::uint32_t signedSize,
                               const ProductId& product,
                               std::uint32_t securityVersion,
                               const Digest256& digest) {
  SignatureTrailer trailer;
  trailer.signedSize = signedSize;
  PublicKey publicKey;
  // An Ed25519 secret key in libsodium's form is the 32-byte seed followed by the public key.
  std::memcpy(publicKey.data(), secret.data() + 32, publicKey.size());
  trailer.keyId = KeyIdOf(publicKey);
  trailer.securityVersion = securityVersion;
  trailer.product = product;
  unsigned char message[SignatureTrailer::kMessageSize];
  // Every field but the signature must be set by now, since the message includes them.
  trailer.SignedMessage(digest, message);
  trailer.signature = SignMessage(secret, message, sizeof message);
  return trailer;
}

bool MakeProductId(const std::string& text, ProductId* product) {
  if (text.empty() || text.size() > product->size()) return false;
  for (char c : text) {
    // Bytes above 0x7e are refused whether char is signed or not: 0xE9 is either negative, so
    // below 0x20, or 233.
    if (c < 0x20 || c > 0x7e) return false;
  }
  product->fill(0);
  std::memcpy(product->data(), text.data(), text.size());
  return true;
}

std::string ProductText(const ProductId& product) {
  // A 16-character product fills the field and has no NUL, so the length is counted back from the
  // end.
  std::size_t size = product.size();
  while (size > 0 && product[size - 1] == 0) --size;
  return std::string(reinterpret_cast<const char*>(product.data()), size);
}

}  // namespace upgradeFile
}  // namespace vemo
