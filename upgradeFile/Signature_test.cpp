#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium/crypto_hash_sha256.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/ScratchDir.h"
#include "upgradeFile/ContainerDigest.h"
#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/Md5.h"
#include "upgradeFile/SignatureCheck.h"
#include "upgradeFile/SignatureTrailer.h"
#include "upgradeFile/SigningKeys.h"
#include "upgradeFile/UpgradeFile.h"
#include "upgradeFile/testing/ContainerBuilder.h"
#include "upgradeFile/testing/SignedContainer.h"

namespace vemo {
namespace upgradeFile {
namespace {

using Outcome = SignatureCheck::Outcome;

const std::vector<std::string> kPayloads = {"first", "second!",
                                            "third payload"};

// Recomputes every digest of a container laid out as `builder` built it, so
// that a byte changed on purpose passes the MD5 checks and only the
// signature can catch it.
void Reseal(ContainerBytes* bytes, const ContainerBuilder& builder) {
  SealContainerHeader(bytes);
  for (std::size_t i = 0; i < kPayloads.size(); ++i) {
    const std::size_t at = builder.InnerHeaderOffset(i);
    Md5State state;
    md5_init(&state);
    md5_append(&state, bytes->data() + at,
               static_cast<int>(layout::kDigestedPrefix));
    md5_append(&state, bytes->data() + at + layout::kHeaderSize,
               static_cast<int>(kPayloads[i].size()));
    md5_finish(&state, bytes->data() + at + layout::kContentDigestOffset);
  }
}

class SignatureTest : public ::testing::Test {
 protected:
  SignatureTest() : builder(kPayloads), unsigned_(builder.Build()) {
    signed_ = unsigned_;
    AppendSignature(&signed_, trusted.secretKey);
  }

  // Parses `bytes` as a file and checks its signature against the trusted
  // key. Returns false when the parse itself failed.
  bool ParseAndCheck(const ContainerBytes& bytes, SignatureCheck* check,
                     bool* verified) {
    std::string error;
    EXPECT_TRUE(WriteBytes(path, bytes, &error)) << error;
    UpgradeFile reader;
    ContainerDigest digest;
    reader.SetByteSink(&digest);
    ::testing::internal::CaptureStdout();
    const bool parsed = reader.ParseFile(path);
    ::testing::internal::GetCapturedStdout();
    if (!parsed) return false;
    *verified = check->Check(path, reader.SignedSize(), digest.Finish());
    return true;
  }

  Outcome OutcomeOf(const ContainerBytes& bytes) {
    SignatureCheck check(&trusted.publicKey, 1);
    bool verified = false;
    EXPECT_TRUE(ParseAndCheck(bytes, &check, &verified));
    EXPECT_EQ(verified, check.LastOutcome() == Outcome::kValid);
    return check.LastOutcome();
  }

  test::ScratchDir scratch;
  const std::string path = scratch.File("container");
  const TestKeyPair trusted = FreshKeyPair();
  const ContainerBuilder builder;
  const ContainerBytes unsigned_;
  ContainerBytes signed_;
};

TEST_F(SignatureTest, Outcomes) {
  const TestKeyPair other = FreshKeyPair();
  const std::size_t end = unsigned_.size();
  SignatureTrailer foreign;
  {
    // The trusted key's id over a signature made with another key.
    ContainerBytes bytes = unsigned_;
    AppendSignature(&bytes, other.secretKey);
    ASSERT_TRUE(foreign.Decode(bytes.data() + end, SignatureTrailer::kSize));
    foreign.keyId = KeyIdOf(trusted.publicKey);
  }
  const struct {
    const char* name;
    ContainerBytes bytes;
    Outcome outcome;
    std::string reason;
  } kCases[] = {
      {"signed by the trusted key", signed_, Outcome::kValid, ""},
      {"bytes after the trailer are ignored",
       [&] {
         ContainerBytes b = signed_;
         b.resize(b.size() + 50, 0xEE);
         return b;
       }(),
       Outcome::kValid, ""},
      {"unsigned", unsigned_, Outcome::kNoTrailer, "no signature trailer"},
      {"trailer cut to one byte",
       [&] {
         ContainerBytes b = signed_;
         CutTo(&b, end + 1);
         return b;
       }(),
       Outcome::kDamagedTrailer, "damaged signature trailer"},
      {"trailer cut by one byte",
       [&] {
         ContainerBytes b = signed_;
         CutTo(&b, b.size() - 1);
         return b;
       }(),
       Outcome::kDamagedTrailer, "damaged signature trailer"},
      {"junk where the trailer would be",
       [&] {
         ContainerBytes b = unsigned_;
         b.resize(b.size() + SignatureTrailer::kSize, 0x00);
         return b;
       }(),
       Outcome::kDamagedTrailer, "damaged signature trailer"},
      {"signed by another key",
       [&] {
         ContainerBytes b = unsigned_;
         AppendSignature(&b, other.secretKey);
         return b;
       }(),
       Outcome::kUnknownKey,
       ("signed by unknown key " +
        HexText(KeyIdOf(other.publicKey).data(), 8))},
      {"trusted key id, signature of another key",
       [&] {
         ContainerBytes b = unsigned_;
         b.resize(end + SignatureTrailer::kSize);
         foreign.Encode(b.data() + end);
         return b;
       }(),
       Outcome::kBadSignature,
       ("bad signature by key " +
        HexText(KeyIdOf(trusted.publicKey).data(), 8))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SignatureCheck check(&trusted.publicKey, 1);
    bool verified = false;
    ASSERT_TRUE(ParseAndCheck(c.bytes, &check, &verified));
    EXPECT_EQ(check.LastOutcome(), c.outcome);
    EXPECT_EQ(check.Reason(), c.reason);
    EXPECT_EQ(verified, c.outcome == Outcome::kValid);
  }
}

TEST_F(SignatureTest, ReasonsNameTheKey) {
  const TestKeyPair other = FreshKeyPair();
  ContainerBytes bytes = unsigned_;
  AppendSignature(&bytes, other.secretKey);
  SignatureCheck check(&trusted.publicKey, 1);
  bool verified = true;
  ASSERT_TRUE(ParseAndCheck(bytes, &check, &verified));
  EXPECT_FALSE(verified);
  EXPECT_EQ(check.Reason(), "signed by unknown key " +
                                HexText(KeyIdOf(other.publicKey).data(), 8));

  // The second of two trusted keys verifies too.
  const PublicKey keys[] = {trusted.publicKey, other.publicKey};
  SignatureCheck both(keys, 2);
  ASSERT_TRUE(ParseAndCheck(bytes, &both, &verified));
  EXPECT_TRUE(verified) << both.Reason();
  EXPECT_EQ(both.TrailerKeyId(), KeyIdOf(other.publicKey));
}

// Whether offset lies in one of the MD5 fields, which Reseal would put
// back as they were.
bool InDigestField(std::size_t offset, const ContainerBuilder& builder) {
  std::vector<std::size_t> headers = {0};
  for (std::size_t i = 0; i < kPayloads.size(); ++i) {
    headers.push_back(builder.InnerHeaderOffset(i));
  }
  for (const std::size_t at : headers) {
    if (offset >= at + layout::kHeaderDigestOffset &&
        offset < at + layout::kHeaderSize) {
      return true;
    }
  }
  return false;
}

// Every byte of the signed range, changed and with all MD5s made right
// again (but for a changed digest itself), is refused: by the parse when
// the layout or a digest no longer holds, by the signature otherwise.
TEST_F(SignatureTest, EveryChangedSignedByteIsRefused) {
  const std::size_t end = unsigned_.size();
  std::size_t badSignatures = 0;
  for (std::size_t offset = 0; offset < end; ++offset) {
    ContainerBytes bytes = signed_;
    FlipByte(&bytes, offset);
    const bool digestField = InDigestField(offset, builder);
    if (!digestField) Reseal(&bytes, builder);
    SignatureCheck check(&trusted.publicKey, 1);
    bool verified = false;
    const bool parsed = ParseAndCheck(bytes, &check, &verified);
    ASSERT_FALSE(parsed && verified) << "offset " << offset;
    if (digestField) {
      EXPECT_FALSE(parsed) << "offset " << offset;
    }
    if (parsed && check.LastOutcome() == Outcome::kBadSignature) {
      ++badSignatures;
    }
  }
  // The parse refuses a changed magic, size or digest field of each header;
  // every other byte reaches the signature and fails there.
  const std::size_t caughtByParse =
      layout::kContainerMagicSize + 4 + layout::kDigestSize +
      kPayloads.size() * (layout::kInnerMagicSize + 4 + layout::kDigestSize);
  EXPECT_EQ(badSignatures, end - caughtByParse);
}

TEST_F(SignatureTest, EveryChangedTrailerByteIsADamagedTrailer) {
  for (std::size_t i = 0; i < SignatureTrailer::kSize; ++i) {
    ContainerBytes bytes = signed_;
    FlipByte(&bytes, unsigned_.size() + i);
    EXPECT_EQ(OutcomeOf(bytes), Outcome::kDamagedTrailer) << "byte " << i;
  }
}

// The digest covers exactly what the reader read: bytes 0 to the end of the
// last inner file, never what follows.
TEST_F(SignatureTest, DigestCoversTheParsedBytesOnly) {
  ContainerBytes bytes = signed_;
  bytes.resize(bytes.size() + 999, 0x5A);
  std::string error;
  ASSERT_TRUE(WriteBytes(path, bytes, &error)) << error;
  UpgradeFile reader;
  ContainerDigest digest;
  reader.SetByteSink(&digest);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(reader.ParseFile(path));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(reader.SignedSize(), unsigned_.size());
  Digest256 expected;
  crypto_hash_sha256(expected.data(), unsigned_.data(), unsigned_.size());
  EXPECT_EQ(digest.Finish(), expected);
}

// A payload changed between the parse and its extraction: refused when the
// extraction verifies, copied as before when it does not.
TEST_F(SignatureTest, ExtractionNoticesAChangedPayload) {
  for (const bool verify : {true, false}) {
    SCOPED_TRACE(verify ? "verifying" : "not verifying");
    std::string error;
    ASSERT_TRUE(WriteBytes(path, signed_, &error)) << error;
    UpgradeFile reader(path);
    reader.SetVerifyExtraction(verify);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(reader.ParseFile());
    EXPECT_TRUE(reader.ExtractFile(1, scratch.File("before")));
    {
      const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const char x = 'X';
      EXPECT_EQ(pwrite(fd, &x, 1,
                       static_cast<off_t>(reader.Record(2).payloadOffset + 3)),
                1);
      close(fd);
    }
    const bool extracted = reader.ExtractFile(2, scratch.File("after"));
    const bool untouched = reader.ExtractFile(1, scratch.File("other"));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(extracted, !verify);
    EXPECT_TRUE(untouched);
    if (verify) {
      EXPECT_EQ(reader.ErrorMessage(),
                "Inner file 2 changed since it was verified");
    }
  }
}

TEST(SigningKeysTest, PublicKeyFiles) {
  const std::string key(64, 'a');
  const struct {
    const char* name;
    std::string text;
    std::size_t keys;  // 0: refused
  } kCases[] = {
      {"one key", "ed25519 " + key + "\n", 1},
      {"without the last newline", "ed25519 " + key, 1},
      {"comment after the key", "ed25519 " + key + " release 2026\n", 1},
      {"two keys, comments and blank lines",
       "# rotation\n\ned25519 " + key + "\ned25519 " + std::string(64, '0') +
           "\n",
       2},
      {"empty", "", 0},
      {"only comments", "# none\n", 0},
      {"uppercase hex", "ed25519 " + std::string(64, 'A') + "\n", 0},
      {"short key", "ed25519 " + key.substr(1) + "\n", 0},
      {"long key", "ed25519 " + key + "0\n", 0},
      {"other scheme", "rsa " + key + "\n", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<PublicKey> keys;
    std::string error;
    EXPECT_EQ(ParsePublicKeys(c.text, &keys, &error), c.keys > 0) << error;
    EXPECT_EQ(keys.size(), c.keys > 0 ? c.keys : keys.size());
    if (c.keys == 0) {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(SigningKeysTest, SecretKeyRoundTripAndMismatch) {
  const TestKeyPair pair = FreshKeyPair();
  SecretKey read{};
  ASSERT_TRUE(ParseSecretKey(SecretKeyLine(pair.secretKey) + "\n", &read));
  EXPECT_EQ(read, pair.secretKey);
  std::vector<PublicKey> keys;
  std::string error;
  ASSERT_TRUE(ParsePublicKeys(PublicKeyLine(pair.publicKey), &keys, &error));
  EXPECT_EQ(keys[0], pair.publicKey);

  // A public half that does not belong to the seed.
  SecretKey wrong = pair.secretKey;
  wrong[40] ^= 1;
  EXPECT_FALSE(ParseSecretKey(SecretKeyLine(wrong), &read));
  EXPECT_FALSE(ParseSecretKey("ed25519-secret 00", &read));
}

}  // namespace
}  // namespace upgradeFile
}  // namespace vemo
