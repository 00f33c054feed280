/*
 * Judges a trailer in a fixed order: presence, decoding and size, then the keys whose id matches,
 * and the policy last. The first key whose signature holds settles the result, so a product or
 * floor failure ends the search without trying further keys. Both exits through Fail and the valid
 * one set outcome and reason together.
 */
#include "upgradeFile/SignatureCheck.h"

#include "upgradeFile/Hex.h"

namespace vemo {
namespace upgradeFile {

bool SignatureCheck::Fail(Outcome why, const std::string& text) {
  outcome = why;
  reason = text;
  return false;
}

bool SignatureCheck::Check(const unsigned char* following, std::size_t size,
                           std::uint32_t signedSize, const Digest256& digest) {
  trailer = SignatureTrailer();
  if (size == 0) return Fail(Outcome::kNoTrailer, "no signature trailer");
  SignatureTrailer read;
  // A whole trailer copied from a container of another length fails here too, before any key is
  // tried, and the member stays zero because decoding went into a local.
  if (!read.Decode(following, size) || read.signedSize != signedSize) {
    return Fail(Outcome::kDamagedTrailer, "damaged signature trailer");
  }
  trailer = read;
  const std::string name = Hex(trailer.keyId.data(), trailer.keyId.size());
  unsigned char message[SignatureTrailer::kMessageSize];
  trailer.SignedMessage(digest, message);
  bool idMatched = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (KeyIdOf(keys[i]) != trailer.keyId) continue;
    idMatched = true;
    if (!VerifyMessage(keys[i], message, sizeof message, trailer.signature)) {
      // Ids are 8 bytes: another trusted key may share this one's.
      continue;
    }
    if (productRequired && trailer.product != requiredProduct) {
      return Fail(Outcome::kWrongProduct,
                  "made for product " + ProductText(trailer.product));
    }
    if (trailer.securityVersion < requiredFloor) {
      return Fail(Outcome::kBelowFloor,
                  "security version " +
                      std::to_string(trailer.securityVersion) + " is below " +
                      std::to_string(requiredFloor));
    }
    outcome = Outcome::kValid;
    reason.clear();
    return true;
  }
  // Tells a known id with no holding signature from an id that no trusted key has.
  if (idMatched) {
    return Fail(Outcome::kBadSignature, "bad signature by key " + name);
  }
  return Fail(Outcome::kUnknownKey, "signed by unknown key " + name);
}

}  // namespace upgradeFile
}  // namespace vemo
