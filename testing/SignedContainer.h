// Signs containers built in memory, for the tests of the signed path. Keys
// are made fresh from the system's random source each time, so no key is
// ever part of the tree.
#ifndef VEMO_TESTING_SIGNEDCONTAINER_H_
#define VEMO_TESTING_SIGNEDCONTAINER_H_

#include <string>

#include "testing/ContainerBuilder.h"
#include "upgradeFile/SigningKeys.h"

namespace vemo {
namespace test {

struct TestKeyPair {
  upgradeFile::PublicKey publicKey;
  upgradeFile::SecretKey secretKey;
};

// A new key pair; aborts the test program when no random bytes are to be
// had, since every test of it would be meaningless.
TestKeyPair FreshKeyPair();

// The product and security version tests sign for unless they say
// otherwise; the builds with keys of the test stage are made for them.
inline constexpr char kTestProduct[] = "test-product";
inline constexpr unsigned kTestSecurityVersion = 7;

// Appends to bytes, a whole container, the trailer that signs all of it.
void AppendSignature(ContainerBytes* bytes, const upgradeFile::SecretKey& key,
                     const std::string& product = kTestProduct,
                     unsigned securityVersion = kTestSecurityVersion);

}  // namespace test
}  // namespace vemo

#endif  // VEMO_TESTING_SIGNEDCONTAINER_H_
