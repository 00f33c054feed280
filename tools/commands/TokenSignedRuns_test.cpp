// A container signed through a PKCS#11 token (Debian's SoftHSM), rehearsed
// with the build's keyed upgrader on a simulated device: installed when
// the token's key is the one the build trusts, refused when another key of
// the same token signed it. The build's secret key goes into the token as
// a release team would move theirs into a module; the tool only ever
// names it by its URI.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/RehearseFixture.h"
#include "testing/Shell.h"
#include "testing/SignedContainer.h"
#include "testing/SimTesting.h"
#include "testing/TestFiles.h"
#include "upgradeFile/Hex.h"
#include "upgradeFile/SignatureTrailer.h"
#include "upgradeFile/SigningKeys.h"

namespace vemo {
namespace {

constexpr char kModule[] = VEMO_SOFTHSM2_MODULE;
constexpr char kToken[] = "vemo-release";
constexpr char kPin[] = "1234";

const char kPassingValidator[] =
    "#!/bin/sh\n"
    "[ -s \"$1\" ] && [ -s \"$2\" ] || exit 5\n";

std::string Base64(const std::string& bytes) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned value = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      value = (value << 8) |
              (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kDigits[(value >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

// The PKCS#8 form of an Ed25519 key made from its 32-byte seed, which
// softhsm2-util imports.
std::string PrivateKeyPem(const upgradeFile::SecretKey& key) {
  std::string der(
      "\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
  der.append(reinterpret_cast<const char*>(key.data()), 32);
  return "-----BEGIN PRIVATE KEY-----\n" + Base64(der) +
         "\n-----END PRIVATE KEY-----\n";
}

std::string KeyIdHex(const upgradeFile::SecretKey& key) {
  upgradeFile::PublicKey publicKey;
  std::copy(key.begin() + 32, key.end(), publicKey.begin());
  return upgradeFile::Hex(upgradeFile::KeyIdOf(publicKey).data(), 8);
}

class TokenSignedRunsTest : public test::RehearseFixture {
 protected:
  void SetUp() override {
    VEMO_REQUIRE_SIMULATOR();
    const std::string tokens = dir_ + "/tokens";
    ASSERT_EQ(::mkdir(tokens.c_str(), 0700), 0);
    test::WriteFile(dir_ + "/softhsm2.conf",
                    "directories.tokendir = " + tokens +
                        "\nobjectstore.backend = file\nlog.level = ERROR\n");
    ASSERT_EQ(::setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1),
              0);
    ASSERT_EQ(Shell("softhsm2-util --init-token --free --label " +
                    std::string(kToken) + " --so-pin 0000 --pin " + kPin)
                  .status,
              0);
  }
  void TearDown() override { ::unsetenv("SOFTHSM2_CONF"); }

  static test::ShellResult Shell(const std::string& command) {
    const test::ShellResult r = test::Shell(command + " 2>&1");
    EXPECT_EQ(r.status, 0) << command << ": " << r.out;
    return r;
  }

  // The key `label` in the token, from its secret key bytes.
  void Import(const std::string& label, const upgradeFile::SecretKey& key,
              const std::string& id) {
    const std::string pem = dir_ + "/" + label + ".pem";
    test::WriteFile(pem, PrivateKeyPem(key), 0600);
    Shell("softhsm2-util --import " + pem + " --token " + kToken + " --label " +
          label + " --id " + id + " --pin " + kPin);
    ASSERT_EQ(::unlink(pem.c_str()), 0);
  }

  // A container the runner installs, signed through the token's `label`.
  std::string SignedByToken(const std::string& label) {
    const std::string container =
        WriteContainer("ud-" + label + ".bin", kPassingValidator);
    Shell(std::string(UPGRADE_TOOL_PATH) +
          " sign -q --key 'pkcs11:token=" + kToken + ";object=" + label +
          "?pin-value=" + kPin + "' --pkcs11-module " + kModule +
          " --product " + test::kTestProduct + " --security-version " +
          std::to_string(test::kTestSecurityVersion) + " " + container);
    return container;
  }
};

TEST_F(TokenSignedRunsTest, TheKeyedBuildInstallsOnlyWhatItsKeySigned) {
  upgradeFile::SecretKey buildKey{};
  ASSERT_TRUE(upgradeFile::ParseSecretKey(test::ReadFile(VEMO_TEST_SIGNING_KEY),
                                          &buildKey));
  const test::TestKeyPair other = test::FreshKeyPair();
  Import("release", buildKey, "01");
  Import("other", other.secretKey, "02");

  EXPECT_EQ(Rehearse({SignedByToken("release")}), 0) << out_ << err_;
  EXPECT_NE(out_.find("Successfully upgraded firmware"), std::string::npos)
      << out_;

  EXPECT_EQ(Rehearse({SignedByToken("other")}), 1) << out_ << err_;
  EXPECT_NE(out_.find("signed by unknown key " + KeyIdHex(other.secretKey)),
            std::string::npos)
      << out_;
  EXPECT_EQ(out_.find("Successfully upgraded firmware"), std::string::npos)
      << out_;
}

}  // namespace
}  // namespace vemo
