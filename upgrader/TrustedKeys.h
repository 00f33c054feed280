// The public keys a build with keys trusts, generated from the file named by
// VEMO_TRUSTED_KEYS when the build is configured.
#ifndef VEMO_UPGRADER_TRUSTEDKEYS_H_
#define VEMO_UPGRADER_TRUSTEDKEYS_H_

#include <cstddef>

#include "upgradeFile/SigningKeys.h"

namespace vemo {
namespace upgrader {

extern const upgradeFile::PublicKey kTrustedKeys[];
extern const std::size_t kTrustedKeyCount;

}  // namespace upgrader
}  // namespace vemo

#endif  // VEMO_UPGRADER_TRUSTEDKEYS_H_
