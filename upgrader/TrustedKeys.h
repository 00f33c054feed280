// What a build with keys trusts, generated from VEMO_TRUSTED_KEYS,
// VEMO_PRODUCT and VEMO_MIN_SECURITY_VERSION when the build is configured.
//
// It stands in the program file's section ".vemo_trusted_keys", where
// `upgrade-tool trusted-keys` reads it, as these bytes:
//   16 bytes "vemo trusted 1", NUL-padded
//   16 bytes the product, NUL-padded
//   4 bytes  the lowest security version accepted, big-endian
//   4 bytes  the number of keys N, big-endian
//   N times 32 bytes, the public keys
#ifndef VEMO_UPGRADER_TRUSTEDKEYS_H_
#define VEMO_UPGRADER_TRUSTEDKEYS_H_

#include <cstddef>
#include <cstdint>

#include "upgradeFile/SignatureTrailer.h"
#include "upgradeFile/SigningKeys.h"

namespace vemo {
namespace upgrader {

extern const upgradeFile::PublicKey* const kTrustedKeys;
extern const std::size_t kTrustedKeyCount;
extern const upgradeFile::ProductId& kTrustedProduct;
extern const std::uint32_t kMinSecurityVersion;

}  // namespace upgrader
}  // namespace vemo

#endif  // VEMO_UPGRADER_TRUSTEDKEYS_H_
