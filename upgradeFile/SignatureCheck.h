// Verifies the signature trailer of a parsed container against a set of
// trusted keys.
//
// Check reads what follows the signed bytes of `path` (the reader's
// SignedSize()) and verifies the trailer there for `digest`, the
// ContainerDigest of that parse. It returns true only for a trailer that
// verifies against one of the keys; otherwise Outcome() says why and
// Reason() words it for the log. The file is closed again on every path.
#ifndef VEMO_UPGRADEFILE_SIGNATURECHECK_H_
#define VEMO_UPGRADEFILE_SIGNATURECHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>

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
    kUnreadable,
  };

  SignatureCheck(const PublicKey* trustedKeys, std::size_t trustedCount)
      : keys(trustedKeys), count(trustedCount) {}

  bool Check(const std::string& path, std::uint32_t signedSize,
             const Digest256& digest);

  Outcome LastOutcome() const { return outcome; }
  // The key id the trailer names; zero unless it was read.
  const KeyId& TrailerKeyId() const { return keyId; }
  const std::string& Reason() const { return reason; }

 private:
  bool Fail(Outcome why, const std::string& text);

  const PublicKey* keys;
  std::size_t count;
  Outcome outcome = Outcome::kNoTrailer;
  KeyId keyId{};
  std::string reason;
};

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_SIGNATURECHECK_H_
