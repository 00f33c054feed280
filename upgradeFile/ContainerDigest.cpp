#include "upgradeFile/ContainerDigest.h"

namespace vemo {
namespace upgradeFile {

ContainerDigest::ContainerDigest() { crypto_hash_sha256_init(&state); }

void ContainerDigest::Feed(const unsigned char* data, std::size_t size) {
  crypto_hash_sha256_update(&state, data, size);
}

Digest256 ContainerDigest::Finish() {
  Digest256 digest;
  crypto_hash_sha256_final(&state, digest.data());
  crypto_hash_sha256_init(&state);
  return digest;
}

}  // namespace upgradeFile
}  // namespace vemo
