// Verifies the signature trailer of a parsed container against a set of
// trusted keys and, with a policy set, the product and the lowest security
// version a device accepts.
//
// Check takes the bytes that follow the signed ones (a ContainerDigest's
// Following(), read by the parse's own pass), the reader's SignedSize() and
// the digest of that parse. It returns true only for a trailer that
// verifies against one of the keys and meets the policy; otherwise
// LastOutcome() says why and Reason() words it for the log. The product
// and the security version are judged only once the signature holds, so
// neither is ever reported from a trailer that no trusted key made.
#ifndef VEMO_UPGRADEFILE_SIGNATURECHECK_H_
#define VEMO_UPGRADEFILE_SIGNATURECHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "upgradeFile/SignatureTrailer.h"
#include "upgradeFile/SigningKeys.h"

namespace vemo {
namespace upgradeFile {

class SignatureCheck {
 public:
  enum class Outcome {
    kValid,
    kNoTrailer,
    kDamagedTrailer,
    kUnknownKey,
    kBadSignature,
    kWrongProduct,
    kBelowFloor,
  };

  SignatureCheck(const PublicKey* trustedKeys, std::size_t trustedCount)
      : keys(trustedKeys), count(trustedCount) {}

  // A valid signature must also be for `product`.
  void RequireProduct(const ProductId& product) {
    requiredProduct = product;
    productRequired = true;
  }
  // A valid signature must also carry a security version of at least
  // `floor`.
  void RequireSecurityVersion(std::uint32_t floor) { requiredFloor = floor; }

  bool Check(const unsigned char* following, std::size_t size,
             std::uint32_t signedSize, const Digest256& digest);

  Outcome LastOutcome() const { return outcome; }
  // The trailer as decoded; all zero unless it was whole.
  const SignatureTrailer& Trailer() const { return trailer; }
  const std::string& Reason() const { return reason; }

 private:
  bool Fail(Outcome why, const std::string& text);

  const PublicKey* keys;
  std::size_t count;
  bool productRequired = false;
  ProductId requiredProduct{};
  std::uint32_t requiredFloor = 0;
  Outcome outcome = Outcome::kNoTrailer;
  SignatureTrailer trailer;
  std::string reason;
};

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_SIGNATURECHECK_H_
