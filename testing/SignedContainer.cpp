#include "testing/SignedContainer.h"

#include <fcntl.h>
#include <sodium/crypto_sign_ed25519.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "upgradeFile/ContainerDigest.h"
#include "upgradeFile/SignatureTrailer.h"

namespace vemo {
namespace test {

using upgradeFile::ContainerDigest;
using upgradeFile::MakeProductId;
using upgradeFile::ProductId;
using upgradeFile::SecretKey;
using upgradeFile::SignatureTrailer;
using upgradeFile::SignedTrailer;

TestKeyPair FreshKeyPair() {
  unsigned char seed[crypto_sign_ed25519_SEEDBYTES];
  base::ScopedFd random(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  std::size_t got = 0;
  // A short read counts as failure, so no key comes from a partly filled seed.
  if (!random.valid() ||
      !base::ReadFully(random.get(), seed, sizeof seed, &got) ||
      got != sizeof seed) {
    std::fprintf(stderr, "FreshKeyPair: no random bytes\n");
    std::abort();
  }
  TestKeyPair pair;
  crypto_sign_ed25519_seed_keypair(pair.publicKey.data(), pair.secretKey.data(),
                                   seed);
  return pair;
}

void AppendSignature(ContainerBytes* bytes, const SecretKey& key,
                     const std::string& product, unsigned securityVersion) {
  // Digest and size are taken before the trailer is appended, so they cover the container alone:
  // 262 bytes are signed as 262 and grow to 390 with the 128-byte trailer.
  ContainerDigest digest;
  digest.Feed(bytes->data(), bytes->size());
  ProductId productId;
  if (!MakeProductId(product, &productId)) {
    std::fprintf(stderr, "AppendSignature: not a product: %s\n",
                 product.c_str());
    std::abort();
  }
  const SignatureTrailer trailer =
      SignedTrailer(key, static_cast<std::uint32_t>(bytes->size()), productId,
                    securityVersion, digest.Finish());
  unsigned char encoded[SignatureTrailer::kSize];
  trailer.Encode(encoded);
  bytes->insert(bytes->end(), encoded, encoded + sizeof encoded);
}

}  // namespace test
}  // namespace vemo
