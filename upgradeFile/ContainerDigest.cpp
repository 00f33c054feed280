/*
 * Hashes a container piece by piece while it is parsed and sets aside the bytes after it.
 */
#include "upgradeFile/ContainerDigest.h"

#include <algorithm>
#include <cstring>

namespace vemo {
namespace upgradeFile {

ContainerDigest::ContainerDigest(bool hashBytes) : hashing(hashBytes) {
  crypto_hash_sha256_init(&state);
}

void ContainerDigest::Feed(const unsigned char* data, std::size_t size) {
  if (hashing) crypto_hash_sha256_update(&state, data, size);
}

void ContainerDigest::FeedFollowing(const unsigned char* data,
                                    std::size_t size) {
  // A file may end early, so readers of Following() must go by this size.
  followingSize = std::min(size, sizeof following);
  std::memcpy(following, data, followingSize);
}

Digest256 ContainerDigest::Finish() {
  // With hashing off, this is the digest of empty input.
  Digest256 digest;
  crypto_hash_sha256_final(&state, digest.data());
  crypto_hash_sha256_init(&state);
  return digest;
}

}  // namespace upgradeFile
}  // namespace vemo
