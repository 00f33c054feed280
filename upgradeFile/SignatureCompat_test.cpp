// libsodium's Ed25519 verification built with its strict checks compiled
// out (ED25519_COMPAT), in this test alone: the forged vectors whose
// equation holds pass it, so each is refused in the real builds by the
// check it is named for, not by the equation.
#include <gtest/gtest.h>
#include <sodium/crypto_sign_ed25519.h>

#include "testing/ForgedSignatures.h"

namespace vemo {
namespace {

TEST(SignatureCompatTest, WithoutTheStrictChecksOnlyTheEquationJudges) {
  const std::string& message = test::ForgedMessage();
  for (const test::ForgedSignature& forged : test::ForgedSignatures()) {
    SCOPED_TRACE(forged.name);
    const bool accepted =
        crypto_sign_ed25519_verify_detached(
            forged.signature.data(),
            reinterpret_cast<const unsigned char*>(message.data()),
            message.size(), forged.publicKey.data()) == 0;
    EXPECT_EQ(accepted, forged.equationHolds) << "refused by " << forged.check;
  }
}

}  // namespace
}  // namespace vemo
