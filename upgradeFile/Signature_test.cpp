#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium/crypto_hash_sha256.h>
#include <sodium/crypto_sign_ed25519.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/ContainerBuilder.h"
#include "testing/ForgedSignatures.h"
#include "testing/KeyLineCases.h"
#include "testing/ScratchDir.h"
#include "testing/SignedContainer.h"
#include "testing/TestFiles.h"
#include "testing/TrailerVector.h"
#include "upgradeFile/ContainerDigest.h"
#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/Hex.h"
#include "upgradeFile/Md5.h"
#include "upgradeFile/SignatureCheck.h"
#include "upgradeFile/SignatureTrailer.h"
#include "upgradeFile/SigningKeys.h"
#include "upgradeFile/UpgradeFile.h"

namespace vemo {
namespace upgradeFile {
namespace {

using test::AppendSignature;
using test::ContainerBuilder;
using test::ContainerBytes;
using test::CutTo;
using test::FlipByte;
using test::FreshKeyPair;
using test::KeyLineCase;
using test::KeyLineCases;
using test::kTestProduct;
using test::kTestSecurityVersion;
using test::kVectorContainer;
using test::kVectorProduct;
using test::kVectorPublicKey;
using test::kVectorSecurityVersion;
using test::kVectorSeed;
using test::kVectorTrailer;
using test::SealContainerHeader;
using test::TestKeyPair;
using test::WriteBytes;

using Outcome = SignatureCheck::Outcome;

// Three different lengths, 5, 7 and 13 bytes, so that an offset or size taken from the wrong inner
// file does not fit by chance. Reseal and InDigestField take the number and sizes of the inner
// files from here, so they work only for containers built from this list.
const std::vector<std::string> kPayloads = {"first", "second!",
                                            "third payload"};

// Recomputes every digest of a container laid out as `builder` built it, so
// that a byte changed on purpose passes the MD5 checks and only the
// signature can catch it.
void Reseal(ContainerBytes* bytes, const ContainerBuilder& builder) {
  SealContainerHeader(bytes);
  for (std::size_t i = 0; i < kPayloads.size(); ++i) {
    const std::size_t at = builder.InnerHeaderOffset(i);
    // The content digest runs over the start of the inner header and then the payload. The two
    // appends skip the rest of the header, where the digest itself is stored. Offsets and sizes
    // come from the builder and kPayloads, not from the bytes, so a changed size field does not
    // lead the hashing astray.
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
    // The signed form is the unsigned one plus a trailer, so unsigned_.size() is both the number
    // of signed bytes and the offset of the trailer in signed_. The tests rely on this for their
    // `end`.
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
    // The sink must be in place before the parse, because it collects the digest and the following
    // bytes while the reader reads. Reader and digest are new for each call, so nothing carries
    // over from an earlier container.
    reader.SetByteSink(&digest);
    ::testing::internal::CaptureStdout();
    // The capture ends before the early return below: googletest allows one stdout capture at a
    // time, and a capture left open would abort the next call.
    const bool parsed = reader.ParseFile(path);
    ::testing::internal::GetCapturedStdout();
    // `verified` keeps the caller's value here, so callers that look at it after a failed parse
    // must set it to false first.
    if (!parsed) return false;
    *verified = check->Check(digest.Following(), digest.FollowingSize(),
                             reader.SignedSize(), digest.Finish());
    return true;
  }

  // The cases are initialised by position, so the order of these fields matters. The name appears
  // only in the trace of a failure.
  struct OutcomeCase {
    const char* name;
    ContainerBytes bytes;
    Outcome outcome;
    std::string reason;
  };

  // Checks each case against the trusted key, with `check` as the policy
  // is set up (a copy per case).
  void ExpectOutcomes(const std::vector<OutcomeCase>& cases,
                      const SignatureCheck& policy) {
    for (const OutcomeCase& c : cases) {
      SCOPED_TRACE(c.name);
      SignatureCheck check = policy;
      bool verified = false;
      // A failed ASSERT leaves only this function: the remaining cases are skipped, but the
      // calling test goes on after the call.
      ASSERT_TRUE(ParseAndCheck(c.bytes, &check, &verified));
      EXPECT_EQ(check.LastOutcome(), c.outcome);
      EXPECT_EQ(check.Reason(), c.reason);
      EXPECT_EQ(verified, c.outcome == Outcome::kValid);
    }
  }

  Outcome OutcomeOf(const ContainerBytes& bytes) {
    // No product and a floor of 0, so only the trailer and its signature decide. The checks below
    // are EXPECTs because an ASSERT cannot be used in a function that returns a value; after a
    // failed parse the result is the initial kNoTrailer.
    SignatureCheck check(&trusted.publicKey, 1);
    bool verified = false;
    EXPECT_TRUE(ParseAndCheck(bytes, &check, &verified));
    EXPECT_EQ(verified, check.LastOutcome() == Outcome::kValid);
    return check.LastOutcome();
  }

  // Members are initialised in this order, which the fixture needs: path uses scratch, unsigned_
  // is built by builder, and trusted must exist before the constructor body signs with its secret
  // key.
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
    // Decoding the other key's trailer gives a well-formed one to alter. The id is itself part of
    // the signed message, so after the next line the signature fits neither the trusted key nor
    // the message it was made for.
    ASSERT_TRUE(foreign.Decode(bytes.data() + end, SignatureTrailer::kSize));
    foreign.keyId = KeyIdOf(trusted.publicKey);
  }
  const std::vector<OutcomeCase> cases = {
      {"signed by the trusted key", signed_, Outcome::kValid, ""},
      {"bytes after the trailer are ignored",
       [&] {
         ContainerBytes b = signed_;
         // Decode needs at least kSize bytes and reads no further, so the 50 extra ones change
         // nothing.
         b.resize(b.size() + 50, 0xEE);
         return b;
       }(),
       Outcome::kValid, ""},
      {"unsigned", unsigned_, Outcome::kNoTrailer, "no signature trailer"},
      {"trailer cut to one byte",
       [&] {
         ContainerBytes b = signed_;
         // One byte is left after the signed range. Check reports a missing trailer only for a
         // size of exactly 0, so even this stump counts as damaged.
         CutTo(&b, end + 1);
         return b;
       }(),
       Outcome::kDamagedTrailer, "damaged signature trailer"},
      {"trailer cut by one byte",
       [&] {
         ContainerBytes b = signed_;
         // 127 bytes remain, one less than Decode's minimum, so the size test refuses them
         // although the magic is intact.
         CutTo(&b, b.size() - 1);
         return b;
       }(),
       Outcome::kDamagedTrailer, "damaged signature trailer"},
      {"junk where the trailer would be",
       [&] {
         ContainerBytes b = unsigned_;
         // Long enough for a trailer, so it passes the size test and fails on the magic.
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
        Hex(KeyIdOf(other.publicKey).data(), 8))},
      {"trusted key id, signature of another key",
       [&] {
         ContainerBytes b = unsigned_;
         b.resize(end + SignatureTrailer::kSize);
         // Encode computes the MD5 over the exchanged id, so the trailer decodes as whole and the
         // check gets as far as the signature.
         foreign.Encode(b.data() + end);
         return b;
       }(),
       Outcome::kBadSignature,
       ("bad signature by key " +
        Hex(KeyIdOf(trusted.publicKey).data(), 8))},
  };
  ExpectOutcomes(cases, SignatureCheck(&trusted.publicKey, 1));
}

TEST_F(SignatureTest, ReasonsNameTheKey) {
  const TestKeyPair other = FreshKeyPair();
  ContainerBytes bytes = unsigned_;
  AppendSignature(&bytes, other.secretKey);
  SignatureCheck check(&trusted.publicKey, 1);
  // Starts as true, so that the false expected below can only come from the check.
  bool verified = true;
  ASSERT_TRUE(ParseAndCheck(bytes, &check, &verified));
  EXPECT_FALSE(verified);
  EXPECT_EQ(check.Reason(), "signed by unknown key " +
                                Hex(KeyIdOf(other.publicKey).data(), 8));

  // The second of two trusted keys verifies too.
  const PublicKey keys[] = {trusted.publicKey, other.publicKey};
  // The first key's id does not match and is skipped; the loop has to reach the second for this to
  // verify.
  SignatureCheck both(keys, 2);
  ASSERT_TRUE(ParseAndCheck(bytes, &both, &verified));
  EXPECT_TRUE(verified) << both.Reason();
  EXPECT_EQ(both.Trailer().keyId, KeyIdOf(other.publicKey));
}

// A trailer's bytes with its MD5 made right again, so that only the
// signature can tell what changed.
void ResealTrailer(unsigned char* trailer) {
  // Hashes the bytes as they stand. Going through Decode and Encode would not do, because Encode
  // always writes the current version and zero reserved bytes and so would undo the very changes
  // some cases make.
  Md5State state;
  md5_init(&state);
  md5_append(&state, trailer,
             static_cast<int>(SignatureTrailer::kDigestOffset));
  md5_finish(&state, trailer + SignatureTrailer::kDigestOffset);
}

// Every cause of a damaged trailer, each with the rest of the trailer
// intact and, where a field is changed, its MD5 made right again, so that
// each row reaches the check it is named for. Without the comparison of
// signedSize with the trailer's own place, that row would read as a bad
// signature instead.
TEST_F(SignatureTest, EveryCauseOfADamagedTrailer) {
  const std::size_t end = unsigned_.size();
  auto changed = [&](std::size_t offset, unsigned char value, bool reseal) {
    ContainerBytes b = signed_;
    b[end + offset] = value;
    if (reseal) ResealTrailer(b.data() + end);
    return b;
  };
  auto signedSize = [&](std::uint32_t size) {
    ContainerBytes b = signed_;
    SignatureTrailer trailer;
    EXPECT_TRUE(trailer.Decode(b.data() + end, SignatureTrailer::kSize));
    trailer.signedSize = size;
    trailer.Encode(b.data() + end);
    return b;
  };
  const std::uint32_t at = static_cast<std::uint32_t>(end);
  const std::string damaged = "damaged signature trailer";
  const std::vector<OutcomeCase> cases = {
      {"signedSize one short of the trailer's place", signedSize(at - 1),
       Outcome::kDamagedTrailer, damaged},
      {"signedSize one past the trailer's place", signedSize(at + 1),
       Outcome::kDamagedTrailer, damaged},
      {"signedSize zero", signedSize(0), Outcome::kDamagedTrailer, damaged},
      {"trailer's MD5 wrong",
       changed(SignatureTrailer::kDigestOffset,
               static_cast<unsigned char>(
                   signed_[end + SignatureTrailer::kDigestOffset] ^ 1),
               false),
       Outcome::kDamagedTrailer, damaged},
      {"a byte of the magic changed", changed(1, 0x00, true),
       Outcome::kDamagedTrailer, damaged},
      {"version 3, MD5 made right",
       changed(SignatureTrailer::kVersionOffset + 1, 3, true),
       Outcome::kDamagedTrailer, damaged},
      {"bytes 6-7 set, MD5 made right", changed(7, 1, true),
       Outcome::kDamagedTrailer, damaged},
      {"last reserved byte set, MD5 made right",
       changed(SignatureTrailer::kDigestOffset - 1, 1, true),
       Outcome::kDamagedTrailer, damaged},
      {"trailer one byte short",
       [&] {
         ContainerBytes b = signed_;
         CutTo(&b, b.size() - 1);
         return b;
       }(),
       Outcome::kDamagedTrailer, damaged},
  };
  ExpectOutcomes(cases, SignatureCheck(&trusted.publicKey, 1));
}

// Product and security version are judged only under a signature that
// holds; every field but the signature and the MD5 is signed; an older
// trailer version is refused outright.
TEST_F(SignatureTest, ProductFloorAndSignedFields) {
  const std::size_t end = unsigned_.size();
  ProductId product;
  ASSERT_TRUE(MakeProductId(kTestProduct, &product));
  auto signedWith = [&](const std::string& name, unsigned version) {
    ContainerBytes b = unsigned_;
    AppendSignature(&b, trusted.secretKey, name, version);
    return b;
  };
  // The offset counts from the start of the trailer. Flipping the lowest bit always changes the
  // byte, and the new MD5 gets the trailer past the damage check unless the version or a reserved
  // byte is wrong.
  auto changedField = [&](std::size_t offset) {
    ContainerBytes b = signed_;
    b[end + offset] ^= 1;
    ResealTrailer(b.data() + end);
    return b;
  };
  const std::string bad =
      "bad signature by key " + Hex(KeyIdOf(trusted.publicKey).data(), 8);
  // The floor is 7, so 7 passes and 6 does not, and 0xFFFFFFFF shows that the comparison is
  // unsigned. The cases with another product use version 9, above the floor, so only the product
  // can fail them. A product that merely begins with the required one fails because all 16 bytes
  // are compared. Offset 3 in the security version is its low byte, as the number is big-endian.
  const std::vector<OutcomeCase> cases = {
      {"at the floor", signedWith(kTestProduct, 7), Outcome::kValid, ""},
      {"above the floor", signedWith(kTestProduct, 0xFFFFFFFFu),
       Outcome::kValid, ""},
      {"below the floor", signedWith(kTestProduct, 6), Outcome::kBelowFloor,
       "security version 6 is below 7"},
      {"another product", signedWith("other-product", 9),
       Outcome::kWrongProduct, "made for product other-product"},
      {"a product that extends ours", signedWith("test-product2", 9),
       Outcome::kWrongProduct, "made for product test-product2"},
      {"security version changed, MD5 made right",
       changedField(SignatureTrailer::kSecurityVersionOffset + 3),
       Outcome::kBadSignature, bad},
      {"product changed, MD5 made right",
       changedField(SignatureTrailer::kProductOffset), Outcome::kBadSignature,
       bad},
      {"product padding changed, MD5 made right",
       changedField(SignatureTrailer::kProductOffset + 15),
       Outcome::kBadSignature, bad},
      {"version 1, MD5 made right",
       [&] {
         ContainerBytes b = signed_;
         // The version is big-endian, so its low byte is the second one: 00 02 becomes 00 01.
         // Decode compares the version before any signature is looked at, hence a damaged trailer
         // and not a bad signature.
         b[end + SignatureTrailer::kVersionOffset + 1] = 1;
         ResealTrailer(b.data() + end);
         return b;
       }(),
       Outcome::kDamagedTrailer, "damaged signature trailer"},
      {"reserved byte set, MD5 made right",
       changedField(SignatureTrailer::kReservedOffset),
       Outcome::kDamagedTrailer, "damaged signature trailer"},
  };
  SignatureCheck policy(&trusted.publicKey, 1);
  policy.RequireProduct(product);
  policy.RequireSecurityVersion(kTestSecurityVersion);
  ExpectOutcomes(cases, policy);

  // The signature does not hold for the same digest signed bare, or under
  // another context: the message is the trailer's own.
  const Digest256 digest = [&] {
    // Feeding the unsigned bytes directly, without a reader, gives the digest that the trailer's
    // signature was made for.
    ContainerDigest d;
    d.Feed(unsigned_.data(), unsigned_.size());
    return d.Finish();
  }();
  SignatureTrailer trailer;
  ASSERT_TRUE(trailer.Decode(signed_.data() + end, SignatureTrailer::kSize));
  EXPECT_FALSE(VerifyMessage(trusted.publicKey, digest.data(), digest.size(),
                             trailer.signature));
  unsigned char message[SignatureTrailer::kMessageSize];
  // Rebuilding the message from the decoded fields must give exactly what was signed. This success
  // also shows that the refusals before and after it come from the message and not from a wrong
  // key or digest.
  trailer.SignedMessage(digest, message);
  EXPECT_TRUE(VerifyMessage(trusted.publicKey, message, sizeof message,
                            trailer.signature));
  // The message begins with the context text, so this turns its first letter from v into w and
  // leaves the fields and the digest alone.
  message[0] ^= 1;
  EXPECT_FALSE(VerifyMessage(trusted.publicKey, message, sizeof message,
                             trailer.signature));
}

// Whether offset lies in one of the MD5 fields, which Reseal would put
// back as they were.
bool InDigestField(std::size_t offset, const ContainerBuilder& builder) {
  // Offset 0 is the container header; the inner headers follow at the builder's offsets. In each,
  // the digest field runs from kHeaderDigestOffset up to, but not including, the end of the
  // header.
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
    // For a digest field the damage stays in place, so the parse has to notice it. Elsewhere the
    // digests are made to agree with the changed byte, which leaves the layout checks and the
    // signature to refuse it.
    if (!digestField) Reseal(&bytes, builder);
    SignatureCheck check(&trusted.publicKey, 1);
    bool verified = false;
    const bool parsed = ParseAndCheck(bytes, &check, &verified);
    // Both must hold for a container to count as accepted. A failed parse leaves `verified` at its
    // initial false.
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
  // The exact count keeps the test from passing for the wrong reason: if the parse began to refuse
  // further bytes, fewer would reach the signature and the sum would no longer match. The
  // subtracted part covers four headers, one of the container and three of inner files.
  EXPECT_EQ(badSignatures, end - caughtByParse);
}

TEST_F(SignatureTest, EveryChangedTrailerByteIsADamagedTrailer) {
  for (std::size_t i = 0; i < SignatureTrailer::kSize; ++i) {
    ContainerBytes bytes = signed_;
    // The MD5 is not made right here. A change in bytes 0-111 no longer fits the stored MD5, and a
    // change in bytes 112-127 spoils the stored MD5 itself, so no position gets as far as the
    // keys.
    FlipByte(&bytes, unsigned_.size() + i);
    EXPECT_EQ(OutcomeOf(bytes), Outcome::kDamagedTrailer) << "byte " << i;
  }
}

// The digest covers exactly what the reader read: bytes 0 to the end of the
// last inner file, never what follows.
TEST_F(SignatureTest, DigestCoversTheParsedBytesOnly) {
  ContainerBytes bytes = signed_;
  // The file now ends in a trailer and 999 further bytes; neither may count towards the signed
  // size or the digest.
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
  // Hashing the unsigned container in one libsodium call gives a reference that does not depend on
  // the reader or on how it splits its reads.
  crypto_hash_sha256(expected.data(), unsigned_.data(), unsigned_.size());
  EXPECT_EQ(digest.Finish(), expected);
}

// The same table runs through the build's parser in the KeyLines test of
// cmake/TrustedKeys.cmake.
TEST(SigningKeysTest, PublicKeyFiles) {
  for (const KeyLineCase& c : KeyLineCases()) {
    SCOPED_TRACE(c.name);
    std::vector<PublicKey> keys;
    std::string error;
    const bool ok = ParsePublicKeys(c.text, "keys.pub", &keys, &error);
    EXPECT_EQ(ok ? "keys " + std::to_string(keys.size()) : "refused: " + error,
              c.verdict);
    if (!ok) {
      EXPECT_TRUE(keys.empty());
    }
  }
}

#ifdef VEMO_CMAKE_COMMAND
// What cmake/TrustedKeys.cmake, run as a script with the definition
// `define` ("VEMO_KEY_FILE=...", "VEMO_FLOOR=..."), prints, its last
// newlines left out; `scratch` holds its output.
std::string TrustedKeysScript(const test::ScratchDir& scratch,
                              const std::string& define) {
  const std::string out = scratch.File("verdict");
  const std::string command = std::string("'") + VEMO_CMAKE_COMMAND + "' '-D" +
                              define + "' -P '" + VEMO_TRUSTED_KEYS_SCRIPT +
                              "' >'" + out + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::string verdict = test::ReadFile(out);
  while (!verdict.empty() && verdict.back() == '\n') verdict.pop_back();
  return verdict;
}

// The build's parser judges the same table alike: each text as a key file,
// run through cmake/TrustedKeys.cmake as a script.
TEST(SigningKeysTest, BuildParserAgrees) {
  test::ScratchDir scratch;
  const std::string file = scratch.File("keys.pub");
  for (const KeyLineCase& c : KeyLineCases()) {
    SCOPED_TRACE(c.name);
    std::string error;
    ASSERT_TRUE(
        WriteBytes(file, ContainerBytes(c.text.begin(), c.text.end()), &error))
        << error;
    EXPECT_EQ(TrustedKeysScript(scratch, "VEMO_KEY_FILE=" + file), c.verdict);
  }
}

// The security-version floor is taken only as a plain decimal number that
// fits 32 bits: "010" was read as 10 by the build and as octal 8 by the
// compiler, and both were shown as 10.
TEST(SigningKeysTest, BuildTakesOnlyAPlainDecimalFloor) {
  test::ScratchDir scratch;
  const struct {
    const char* floor;
    const char* verdict;
  } cases[] = {
      {"0", "floor 0"},
      {"10", "floor 10"},
      {"4294967295", "floor 4294967295"},
      {"010", "refused: '010' is not a plain decimal number"},
      {"-1", "refused: '-1' is not a plain decimal number"},
      {"+7", "refused: '+7' is not a plain decimal number"},
      {"0x10", "refused: '0x10' is not a plain decimal number"},
      {"", "refused: '' is not a plain decimal number"},
      {"4294967296", "refused: '4294967296' is above 4294967295"},
      {"99999999999999999999", "refused: '99999999999999999999' is above"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.floor);
    const std::string verdict =
        TrustedKeysScript(scratch, std::string("VEMO_FLOOR=") + c.floor);
    EXPECT_EQ(verdict.rfind(c.verdict, 0), 0u) << verdict;
  }
}

#endif

TEST(SigningKeysTest, SecretKeyRoundTripAndMismatch) {
  const TestKeyPair pair = FreshKeyPair();
  SecretKey read{};
  ASSERT_TRUE(ParseSecretKey(SecretKeyLine(pair.secretKey), &read));
  EXPECT_EQ(read, pair.secretKey);
  std::vector<PublicKey> keys;
  std::string error;
  ASSERT_TRUE(
      ParsePublicKeys(PublicKeyLine(pair.publicKey), "k.pub", &keys, &error));
  EXPECT_EQ(keys[0], pair.publicKey);

  // A public half that does not belong to the seed.
  SecretKey wrong = pair.secretKey;
  // Byte 40 lies in the second half of the 64, which holds the public key. The seed stays intact,
  // so only a comparison of the two halves can find the change.
  wrong[40] ^= 1;
  EXPECT_FALSE(ParseSecretKey(SecretKeyLine(wrong), &read));
  EXPECT_FALSE(ParseSecretKey("ed25519-secret 00", &read));
  EXPECT_EQ(read, pair.secretKey);  // untouched by the failures
}

// Bytes from lowercase hex; aborts the test on anything else.
std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  // Writing i + 1 < size, not i < size - 1, keeps the empty string right, since size - 1 would
  // wrap around; one of the vectors has an empty message. An odd last digit is dropped here and
  // then fails the length check: three digits give one byte, and 2 is not 3.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  EXPECT_EQ(bytes.size() * 2, hex.size());
  return bytes;
}

template <std::size_t N>
std::array<unsigned char, N> FixedFromHex(const std::string& hex) {
  const std::vector<unsigned char> bytes = FromHex(hex);
  std::array<unsigned char, N> out{};
  EXPECT_EQ(bytes.size(), N);
  // Copies no more than either side holds, so a text of the wrong length is reported by the check
  // above and does not run past an array.
  std::copy(bytes.begin(), bytes.begin() + std::min(N, bytes.size()),
            out.begin());
  return out;
}

// The key pair of a seed, as libsodium derives it on this build.
SecretKey KeyOfSeed(const std::string& seedHex, PublicKey* publicKey) {
  const Digest256 seed = FixedFromHex<32>(seedHex);
  SecretKey secret;
  // The derivation is deterministic: the same seed gives the same pair on every run, which lets
  // the tests compare with fixed keys.
  crypto_sign_ed25519_seed_keypair(publicKey->data(), secret.data(),
                                   seed.data());
  return secret;
}

// 1023 bytes: 31 lines of 32 bytes and a last one of 31. It spans several of the 128-byte blocks
// of SHA-512, which Ed25519 hashes with, while the other messages are 64 bytes at most.
const char kTest1024Message[] =
    "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98"
    "fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d8"
    "79de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
    "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc"
    "1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4fe"
    "ba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
    "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
    "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7"
    "aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
    "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
    "d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
    "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
    "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc"
    "2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
    "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
    "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
    "ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429e"
    "c96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
    "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c"
    "42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
    "ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
    "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
    "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
    "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
    "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
    "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e"
    "6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
    "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
    "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1"
    "369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
    "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c"
    "0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0";

// RFC 8032's Ed25519 vectors, on the arithmetic of this build (32-bit on
// the device, 64-bit on the host): the key from the seed, the signature,
// and its verification.
TEST(Rfc8032Test, Vectors) {
  const struct {
    const char* name;
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
  } kCases[] = {
      {"TEST 1",
       "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821"
       "590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2",
       "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e"
       "43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3",
       "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
       "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b5"
       "38d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST 1024",
       "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
       kTest1024Message,
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b"
       "1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
      {"TEST SHA(abc)",
       "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a219299"
       "2a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc"
       "9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PublicKey publicKey;
    const SecretKey secret = KeyOfSeed(c.seed, &publicKey);
    EXPECT_EQ(publicKey, FixedFromHex<32>(c.publicKey));
    const std::vector<unsigned char> message = FromHex(c.message);
    const Signature expected = FixedFromHex<64>(c.signature);
    // Ed25519 signatures involve no random number, so the signature can be compared byte for byte
    // and not just verified.
    EXPECT_EQ(SignMessage(secret, message.data(), message.size()), expected);
    EXPECT_TRUE(
        VerifyMessage(publicKey, message.data(), message.size(), expected));
  }
}

// Signatures and keys that a strict verifier refuses: S + L, a small-order
// R, a small-order A, a non-canonical A (y = p), and two forgeries whose
// equation holds, an identity A with R = B and S = 1, and an identity R
// with S = h a. SignatureCompat_test shows, with the strict checks compiled
// out, which of them only those checks refuse.
TEST(Rfc8032Test, RefusedForms) {
  const std::string& text = test::ForgedMessage();
  const auto* message = reinterpret_cast<const unsigned char*>(text.data());
  for (const test::ForgedSignature& forged : test::ForgedSignatures()) {
    SCOPED_TRACE(forged.name);
    PublicKey publicKey;
    std::copy(forged.publicKey.begin(), forged.publicKey.end(),
              publicKey.begin());
    Signature signature;
    std::copy(forged.signature.begin(), forged.signature.end(),
              signature.begin());
    EXPECT_FALSE(VerifyMessage(publicKey, message, text.size(), signature))
        << "the strict check: " << forged.check;
  }
  // The same key and message verify with the signature made for them.
  PublicKey publicKey;
  const SecretKey secret = KeyOfSeed(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
      &publicKey);
  EXPECT_TRUE(VerifyMessage(publicKey, message, text.size(),
                            SignMessage(secret, message, text.size())));
}

// The committed container verifies with the committed key, product and
// floor, and signing it again gives its trailer byte for byte.
TEST(TrailerVectorTest, VerifiesAndReproduces) {
  const std::vector<unsigned char> container = FromHex(kVectorContainer);
  const std::vector<unsigned char> trailerBytes = FromHex(kVectorTrailer);
  ASSERT_EQ(trailerBytes.size(), SignatureTrailer::kSize);
  ContainerBytes whole(container.begin(), container.end());
  whole.insert(whole.end(), trailerBytes.begin(), trailerBytes.end());
  test::ScratchDir scratch;
  std::string error;
  ASSERT_TRUE(WriteBytes(scratch.File("ud"), whole, &error)) << error;
  UpgradeFile reader;
  ContainerDigest digest;
  reader.SetByteSink(&digest);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(reader.ParseFile(scratch.File("ud")));
  ::testing::internal::GetCapturedStdout();
  // Ties the parse to the committed split: the signed range must end exactly where the trailer
  // begins.
  ASSERT_EQ(reader.SignedSize(), container.size());
  // Taken once and used twice, for the check and for signing again, so both work on the same
  // digest.
  const Digest256 hash = digest.Finish();

  const PublicKey publicKey = FixedFromHex<32>(kVectorPublicKey);
  ProductId product;
  ASSERT_TRUE(MakeProductId(kVectorProduct, &product));
  SignatureCheck check(&publicKey, 1);
  check.RequireProduct(product);
  check.RequireSecurityVersion(kVectorSecurityVersion);
  EXPECT_TRUE(check.Check(digest.Following(), digest.FollowingSize(),
                          reader.SignedSize(), hash))
      << check.Reason();

  PublicKey derived;
  const SecretKey secret = KeyOfSeed(kVectorSeed, &derived);
  // Shows that the committed seed and public key belong together, so a difference in the trailer
  // below is not caused by a wrong key.
  EXPECT_EQ(derived, publicKey);
  unsigned char again[SignatureTrailer::kSize];
  // Equal bytes are possible because signing is deterministic. The comparison pins the layout, the
  // context and the order of the signed message: a change made alike in signing and checking would
  // pass a round trip but fail here.
  SignedTrailer(secret, reader.SignedSize(), product, kVectorSecurityVersion,
                hash)
      .Encode(again);
  EXPECT_EQ(std::vector<unsigned char>(again, again + sizeof again),
            trailerBytes);
}

}  // namespace
}  // namespace upgradeFile
}  // namespace vemo
