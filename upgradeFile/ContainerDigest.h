// SHA-256 of the bytes a parse reads, the message a container's signature
// covers. Set it as the reader's byte sink; after a successful parse,
// Finish gives the digest of bytes 0 up to the end of the last inner file.
#ifndef VEMO_UPGRADEFILE_CONTAINERDIGEST_H_
#define VEMO_UPGRADEFILE_CONTAINERDIGEST_H_

#include <sodium/crypto_hash_sha256.h>

#include "upgradeFile/ByteSink.h"
#include "upgradeFile/SigningKeys.h"

namespace vemo {
namespace upgradeFile {

class ContainerDigest : public ByteSink {
 public:
  ContainerDigest();
  void Feed(const unsigned char* data, std::size_t size) override;
  // Ends this digest and starts the next one.
  Digest256 Finish();

 private:
  crypto_hash_sha256_state state;
};

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_CONTAINERDIGEST_H_
