// SHA-256 of the bytes a parse reads, the digest a container's signature
// covers, and the bytes that follow them, where its trailer stands. Set it
// as the reader's byte sink; after a successful parse, Finish gives the
// digest of bytes 0 up to the end of the last inner file and Following()
// the bytes read after them, from the same descriptor.
#ifndef VEMO_UPGRADEFILE_CONTAINERDIGEST_H_
#define VEMO_UPGRADEFILE_CONTAINERDIGEST_H_

#include <sodium/crypto_hash_sha256.h>

#include <cstddef>

#include "upgradeFile/ByteSink.h"
#include "upgradeFile/SignatureTrailer.h"
#include "upgradeFile/SigningKeys.h"

namespace vemo {
namespace upgradeFile {

class ContainerDigest : public ByteSink {
 public:
  // Without `hashBytes`, only the following bytes are kept: for reading a
  // trailer that is not to be verified.
  explicit ContainerDigest(bool hashBytes = true);
  void Feed(const unsigned char* data, std::size_t size) override;
  void FeedFollowing(const unsigned char* data, std::size_t size) override;
  // Ends this digest and starts the next one; Following() stays.
  Digest256 Finish();
  const unsigned char* Following() const { return following; }
  std::size_t FollowingSize() const { return followingSize; }

 private:
  bool hashing;
  crypto_hash_sha256_state state;
  unsigned char following[SignatureTrailer::kSize] = {};
  std::size_t followingSize = 0;
};

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_CONTAINERDIGEST_H_
