#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "testing/ContainerBuilder.h"
#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/InnerFileInformation.h"
#include "upgradeFile/UpgradeFileInformation.h"

namespace vemo {
namespace upgradeFile {
namespace {

using test::ContainerBuilder;
using test::ContainerBytes;
using test::FlipByte;
using test::InnerFileSpec;

// Ties references, not copies, so the record must outlive the result. errorMessage and
// headerParsed are left out because the tests expect them to change, or to stay, by rules of their
// own.
auto Tie(const UpgradeFileInformation& r) {
  return std::tie(r.word16, r.text32, r.text16, r.text8a, r.number32a, r.text8b,
                  r.text8c, r.number32b, r.fileSize, r.headerDigest);
}

auto Tie(const InnerFileInformation& r) {
  return std::tie(r.number32a, r.number32b, r.fileSize, r.text32,
                  r.contentDigest);
}

// Two containers with every carried field different. Header and first inner
// header are taken from each.
ContainerBytes BuildA() {
  ContainerFields f;
  f.word16 = 0x1234;
  f.text32 = "abc";
  // Exactly 16 characters, so this field is read back without padding, unlike the shorter texts
  // around it.
  f.text16 = "sixteen-bytes-ok";
  f.text8a = "8a";
  f.number32a = 0x01020304;
  f.text8b = "8b";
  f.text8c = "8c";
  f.number32b = 0xA0B0C0D0;
  InnerFileSpec inner;
  inner.payload = "x";
  inner.number32a = 7;
  inner.number32b = 8;
  inner.text32 = "inner-a";
  return ContainerBuilder(f).Add(inner).Build();
}

ContainerBytes BuildB() {
  ContainerFields f;
  f.word16 = 0xFEDC;
  f.text32 = std::string(32, 'T');
  f.text16 = "b16";
  f.text8a = "bbbbbbbb";
  f.number32a = 99;
  f.text8b = "b";
  f.text8c = "c";
  f.number32b = 100;
  InnerFileSpec inner;
  // Three bytes against one in A, so that fileSize differs between the two containers as well.
  inner.payload = "xyz";
  inner.number32a = 0xFFFFFFFF;
  inner.number32b = 1;
  inner.text32 = "inner-b";
  return ContainerBuilder(f).Add(inner).Build();
}

ContainerBytes ContainerHeader(const ContainerBytes& c) {
  return ContainerBytes(c.begin(), c.begin() + layout::kHeaderSize);
}

// Bytes 128 to 255: the first inner header follows the container header directly.
ContainerBytes InnerHeader(const ContainerBytes& c) {
  return ContainerBytes(c.begin() + layout::kHeaderSize,
                        c.begin() + 2 * layout::kHeaderSize);
}

// accepted and stores are separate because a container header with a wrong digest is refused, yet
// its fields are still stored.
struct HeaderCase {
  const char* name;
  int flip;              // byte of the header to invert, or -1
  std::uint32_t length;  // bytes handed to ParseHeader (buffer is >= 200)
  bool accepted;
  bool stores;  // fields of the case's header end up in the record
  const char* error;
};

// Runs each case on a fresh record and on one that already holds header A,
// so that "nothing stored" is seen against both the initial and a previous
// value, and then checks that a later success does not clear the text.
TEST(HeaderRecordsTest, ContainerHeaderCases) {
  const char* kShort = "Buffer is smaller than header size";
  const char* kIdentity = "Header identity failed";
  const char* kDigest = "Header MD5 check failed";
  // Bytes 0 to 5 are refused as identity, before anything is stored. The later flips pass that
  // check and fail on the digest; bytes 92 and 111 show that reserved bytes are digested too.
  const HeaderCase kCases[] = {
      {"whole header", -1, 128, true, true, ""},
      {"200-byte buffer", -1, 200, true, true, ""},
      {"127 bytes", -1, 127, false, false, kShort},
      {"identity byte 0", 0, 128, false, false, kIdentity},
      {"identity byte 1", 1, 128, false, false, kIdentity},
      {"identity byte 2", 2, 128, false, false, kIdentity},
      {"identity byte 3", 3, 128, false, false, kIdentity},
      {"identity byte 4", 4, 128, false, false, kIdentity},
      {"identity byte 5", 5, 128, false, false, kIdentity},
      {"word16 changed", 7, 128, false, true, kDigest},
      {"fileSize changed", 91, 128, false, true, kDigest},
      {"reserved byte 92", 92, 128, false, true, kDigest},
      {"reserved byte 111", 111, 128, false, true, kDigest},
      {"stored digest changed", 127, 128, false, true, kDigest},
  };
  const ContainerBytes a = ContainerHeader(BuildA());
  for (const HeaderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ContainerBytes b = ContainerHeader(BuildB());
    // Inverted after the build, so the digest in the header still belongs to the old bytes and no
    // longer matches.
    if (c.flip >= 0) FlipByte(&b, static_cast<std::size_t>(c.flip));
    // The bytes past 128 are junk; the 200-byte case must give the same fields as a parse of the
    // header alone.
    b.resize(200, 0xAA);
    UpgradeFileInformation stored;  // what a storing parse leaves behind
    // The result is ignored on purpose: the digest cases return false here and still fill the
    // record that serves as the expected value.
    stored.ParseHeader(b.data(), 128);

    UpgradeFileInformation fresh;
    UpgradeFileInformation loaded;
    ASSERT_TRUE(loaded.ParseHeader(a.data(), 128));
    const UpgradeFileInformation initial;
    const UpgradeFileInformation before = loaded;

    EXPECT_EQ(fresh.ParseHeader(b.data(), c.length), c.accepted);
    EXPECT_EQ(loaded.ParseHeader(b.data(), c.length), c.accepted);
    EXPECT_EQ(fresh.errorMessage, c.error);
    EXPECT_EQ(loaded.errorMessage, c.error);
    EXPECT_EQ(fresh.headerParsed, c.accepted);
    // loaded parsed A before, and a refused header does not take that back, so this holds for
    // refused cases too.
    EXPECT_TRUE(loaded.headerParsed);
    if (c.stores) {
      EXPECT_EQ(Tie(fresh), Tie(stored));
      EXPECT_EQ(Tie(loaded), Tie(stored));
      // Without this the two checks above could pass on a record that had simply kept A.
      EXPECT_NE(Tie(loaded), Tie(before));
    } else {
      EXPECT_EQ(Tie(fresh), Tie(initial));
      EXPECT_EQ(Tie(loaded), Tie(before));
    }

    // fresh now parses a good header, and the next check expects the error text of the case to be
    // still there.
    EXPECT_TRUE(fresh.ParseHeader(a.data(), 128));
    EXPECT_EQ(fresh.errorMessage, c.error);
    EXPECT_EQ(fresh.HeaderSize(), 128u);
  }
}

TEST(HeaderRecordsTest, ContainerHeaderFieldsAsWritten) {
  const ContainerBytes a = BuildA();
  UpgradeFileInformation r;
  EXPECT_EQ(r.HeaderSize(), 128u);
  EXPECT_FALSE(r.headerParsed);
  ASSERT_TRUE(r.ParseHeader(a.data(), 128));
  EXPECT_EQ(r.word16, 0x1234);
  // The padding stays in the string: 3 characters and 29 NULs make the full 32, so a comparison
  // with plain "abc" would fail.
  EXPECT_EQ(r.text32, std::string("abc") + std::string(29, '\0'));
  EXPECT_EQ(r.text32.size(), 32u);
  EXPECT_EQ(r.text16, "sixteen-bytes-ok");
  EXPECT_EQ(r.text8a, std::string("8a") + std::string(6, '\0'));
  EXPECT_EQ(r.number32a, 0x01020304u);
  EXPECT_EQ(r.text8b, std::string("8b") + std::string(6, '\0'));
  EXPECT_EQ(r.text8c, std::string("8c") + std::string(6, '\0'));
  EXPECT_EQ(r.number32b, 0xA0B0C0D0u);
  // Only the one payload byte "x" is counted, not the 128 bytes of the inner header before it.
  EXPECT_EQ(r.fileSize, 1u);
  EXPECT_EQ(r.FileSize(), 1u);
  EXPECT_EQ(std::memcmp(r.headerDigest.data(),
                        a.data() + layout::kHeaderDigestOffset, 16),
            0);
  EXPECT_EQ(r.errorMessage, "");
  EXPECT_EQ(r.HeaderSize(), 128u);
}

TEST(HeaderRecordsTest, InnerHeaderCases) {
  const char* kShort = "Buffer is smaller than header size";
  const char* kIdentity = "Internal file header identity failed";
  // The inner identity has four bytes, against six in the container header, and no case here
  // stores fields and is still refused.
  const HeaderCase kCases[] = {
      {"whole header", -1, 128, true, true, ""},
      {"200-byte buffer", -1, 200, true, true, ""},
      {"127 bytes", -1, 127, false, false, kShort},
      {"identity byte 0", 0, 128, false, false, kIdentity},
      {"identity byte 1", 1, 128, false, false, kIdentity},
      {"identity byte 2", 2, 128, false, false, kIdentity},
      {"identity byte 3", 3, 128, false, false, kIdentity},
      // The content digest covers the payload, so the header alone is
      // accepted whatever the digest bytes or the reserved bytes hold.
      {"stored digest changed", 112, 128, true, true, ""},
      {"reserved byte changed", 60, 128, true, true, ""},
  };
  const ContainerBytes a = InnerHeader(BuildA());
  for (const HeaderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ContainerBytes b = InnerHeader(BuildB());
    if (c.flip >= 0) FlipByte(&b, static_cast<std::size_t>(c.flip));
    b.resize(200, 0xAA);
    InnerFileInformation stored;
    // In the cases that store, this separate parse of the first 128 bytes gives the expected
    // fields, changed digest byte included.
    stored.ParseHeader(b.data(), 128);

    InnerFileInformation fresh;
    InnerFileInformation loaded;
    ASSERT_TRUE(loaded.ParseHeader(a.data(), 128));
    const InnerFileInformation initial;
    // A copy, so it keeps the fields of A while loaded goes on to parse B.
    const InnerFileInformation before = loaded;

    EXPECT_EQ(fresh.ParseHeader(b.data(), c.length), c.accepted);
    EXPECT_EQ(loaded.ParseHeader(b.data(), c.length), c.accepted);
    EXPECT_EQ(fresh.errorMessage, c.error);
    EXPECT_EQ(loaded.errorMessage, c.error);
    if (c.stores) {
      EXPECT_EQ(Tie(fresh), Tie(stored));
      EXPECT_EQ(Tie(loaded), Tie(stored));
      EXPECT_NE(Tie(loaded), Tie(before));
    } else {
      // A short or misidentified header must leave a new record at its defaults and a loaded one
      // at A.
      EXPECT_EQ(Tie(fresh), Tie(initial));
      EXPECT_EQ(Tie(loaded), Tie(before));
    }

    EXPECT_TRUE(fresh.ParseHeader(a.data(), 128));
    EXPECT_EQ(fresh.errorMessage, c.error);
  }
}

TEST(HeaderRecordsTest, InnerHeaderFieldsAsWritten) {
  const ContainerBytes b = InnerHeader(BuildB());
  InnerFileInformation r;
  ASSERT_TRUE(r.ParseHeader(b.data(), 128));
  EXPECT_EQ(r.number32a, 0xFFFFFFFFu);
  EXPECT_EQ(r.number32b, 1u);
  EXPECT_EQ(r.fileSize, 3u);
  EXPECT_EQ(r.FileSize(), 3u);
  // 7 characters and 25 NULs fill the 32-byte field.
  EXPECT_EQ(r.text32,
            std::string("inner-b") + std::string(25, '\0'));
  EXPECT_EQ(std::memcmp(r.contentDigest.data(),
                        b.data() + layout::kContentDigestOffset, 16),
            0);
}

TEST(HeaderRecordsTest, ValidateMD5HashComparesExactly16Bytes) {
  const ContainerBytes b = InnerHeader(BuildB());
  InnerFileInformation r;
  ASSERT_TRUE(r.ParseHeader(b.data(), 128));
  unsigned char digest[20];
  std::memcpy(digest, r.contentDigest.data(), 16);
  std::memset(digest + 16, 0x5A, 4);  // never compared
  unsigned char last_wrong[16];
  std::memcpy(last_wrong, digest, 16);
  // Only the last byte differs, so a comparison that stopped after 15 bytes would wrongly match.
  last_wrong[15] ^= 1;
  // The length is a minimum: 20 passes on the first 16 bytes, while 15 is refused although all 15
  // agree.
  const struct {
    const unsigned char* digest;
    std::uint32_t length;
    bool matches;
  } kCases[] = {
      {digest, 16, true}, {digest, 20, true},      {digest, 15, false},
      {digest, 0, false}, {last_wrong, 16, false}, {last_wrong, 15, false},
  };
  for (const auto& c : kCases) {
    // Compares pointers, not contents, just to name the buffer in a failure message.
    EXPECT_EQ(r.ValidateMD5Hash(c.digest, c.length), c.matches)
        << "length " << c.length << (c.digest == digest ? " right" : " wrong");
    // Asked again, to show that a call leaves nothing behind that changes the next answer.
    EXPECT_EQ(r.ValidateMD5Hash(c.digest, c.length), c.matches);
  }
  const InnerFileInformation initial;  // all-zero digest
  const unsigned char zeros[16] = {};
  // The length rule holds for a record that has parsed nothing: the same zeros match at 16 and
  // fail at 15.
  EXPECT_TRUE(initial.ValidateMD5Hash(zeros, 16));
  EXPECT_FALSE(initial.ValidateMD5Hash(zeros, 15));
}

}  // namespace
}  // namespace upgradeFile
}  // namespace vemo
