/*
 * Checks the header encoders byte by byte and then through the readers. The two header tests
 * encode into a buffer of junk, compare fields at their layout offsets and then parse the same
 * bytes, so that writer and reader have to agree. The last test works out the content digest with
 * the Md5 functions and compares it with what SetContentDigest stored. Each test builds its own
 * buffers, so no state passes between them.
 */
#include "upgradeFile/HeaderEncoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/InnerFileInformation.h"
#include "upgradeFile/Md5.h"
#include "upgradeFile/UpgradeFileInformation.h"

namespace vemo {
namespace upgradeFile {
namespace {

using Bytes = std::vector<unsigned char>;

// A header buffer with a guard byte on either side of the 128 bytes, all set
// to a value no encoder writes on its own, so that a missed or an overlong
// write shows.
constexpr unsigned char kJunk = 0xEE;
// With a 128-byte header this is 130 bytes: index 0 and index 129 are the guards, and the header
// takes 1 to 128.
Bytes Guarded() { return Bytes(layout::kHeaderSize + 2, kJunk); }

// offset counts from the start of the header, so 1 is added to step over the front guard: offset 0
// reads buffer[1].
std::string Field(const Bytes& buffer, std::size_t offset, std::size_t width) {
  return std::string(buffer.begin() + 1 + static_cast<long>(offset),
                     buffer.begin() + 1 + static_cast<long>(offset + width));
}

// Built from a count, as a literal of NUL characters would end at its first one when turned into a
// std::string.
std::string Nul(std::size_t n) { return std::string(n, '\0'); }

TEST(HeaderEncodingTest, ContainerHeaderCutsAndPadsTextsAndClearsTheRest) {
  ContainerFields fields;
  fields.word16 = 0x0102;
  fields.text32 = std::string(40, 'L');  // longer than its field
  fields.text16 = "ab";
  // Eight characters fill the field, so no NUL follows them; a reader must go by the width and not
  // look for a terminator.
  fields.text8a = "12345678";  // exactly the width
  fields.number32a = 0x0A0B0C0D;
  fields.text8b = "";
  fields.text8c = "c";
  fields.number32b = 0xFFFFFFFE;
  Bytes buffer = Guarded();
  EncodeContainerHeader(fields, 0x00112233, buffer.data() + 1);

  EXPECT_EQ(buffer.front(), kJunk);
  EXPECT_EQ(buffer.back(), kJunk);
  const unsigned char* header = buffer.data() + 1;
  EXPECT_EQ(Field(buffer, layout::kText32Offset, layout::kText32Size),
            std::string(32, 'L'));
  EXPECT_EQ(Field(buffer, layout::kText16Offset, layout::kText16Size),
            "ab" + Nul(14));
  EXPECT_EQ(Field(buffer, layout::kText8aOffset, layout::kText8Size),
            "12345678");
  EXPECT_EQ(Field(buffer, layout::kText8bOffset, layout::kText8Size), Nul(8));
  EXPECT_EQ(Field(buffer, layout::kText8cOffset, layout::kText8Size),
            "c" + Nul(7));
  EXPECT_EQ(Field(buffer, layout::kReservedOffset, layout::kReservedSize),
            Nul(layout::kReservedSize));
  EXPECT_EQ(layout::ReadBE16(header + layout::kWord16Offset), 0x0102);
  EXPECT_EQ(layout::ReadBE32(header + layout::kFileSizeOffset), 0x00112233u);

  // The reader accepts it, so identity and digest are right too.
  UpgradeFileInformation parsed;
  ASSERT_TRUE(parsed.ParseHeader(header, layout::kHeaderSize))
      << parsed.errorMessage;
  EXPECT_EQ(parsed.number32a, 0x0A0B0C0Du);
  EXPECT_EQ(parsed.number32b, 0xFFFFFFFEu);
  EXPECT_EQ(parsed.fileSize, 0x00112233u);
}

TEST(HeaderEncodingTest, InnerHeaderLeavesTheContentDigestClear) {
  InnerFields fields;
  fields.number32a = 1;
  fields.number32b = 0x80000000;
  fields.text32 = std::string(33, 'n');
  Bytes buffer = Guarded();
  EncodeInnerHeader(fields, 4096, buffer.data() + 1);

  EXPECT_EQ(buffer.front(), kJunk);
  EXPECT_EQ(buffer.back(), kJunk);
  EXPECT_EQ(Field(buffer, layout::kInnerText32Offset, layout::kInnerText32Size),
            std::string(32, 'n'));
  EXPECT_EQ(
      Field(buffer, layout::kInnerReservedOffset, layout::kInnerReservedSize),
      Nul(layout::kInnerReservedSize));
  // The buffer held 0xEE here, so NUL bytes prove that the encoder wrote the digest field and did
  // not just skip it.
  EXPECT_EQ(Field(buffer, layout::kContentDigestOffset, layout::kDigestSize),
            Nul(layout::kDigestSize));
  InnerFileInformation parsed;
  // Parses although the digest is still NUL, since the inner ParseHeader copies the digest without
  // checking it.
  ASSERT_TRUE(parsed.ParseHeader(buffer.data() + 1, layout::kHeaderSize))
      << parsed.errorMessage;
  EXPECT_EQ(parsed.number32a, 1u);
  EXPECT_EQ(parsed.number32b, 0x80000000u);
  EXPECT_EQ(parsed.fileSize, 4096u);
}

// The content digest covers the digested prefix and the payload, and not
// itself, so setting it again gives the same bytes.
TEST(HeaderEncodingTest, ContentDigestCoversPrefixAndPayload) {
  const std::string payload = "payload bytes";
  const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
  Bytes header(layout::kHeaderSize, 0);
  EncodeInnerHeader(InnerFields(), static_cast<std::uint32_t>(payload.size()),
                    header.data());
  SetContentDigest(header.data(), data, payload.size());

  Md5State state;
  md5_init(&state);
  // Two appends in this order hash the same bytes as one run over prefix and payload joined.
  md5_append(&state, header.data(), static_cast<int>(layout::kDigestedPrefix));
  md5_append(&state, data, static_cast<int>(payload.size()));
  unsigned char expected[layout::kDigestSize];
  md5_finish(&state, expected);
  EXPECT_EQ(Bytes(header.begin() + layout::kContentDigestOffset, header.end()),
            Bytes(expected, expected + layout::kDigestSize));

  const Bytes first = header;
  SetContentDigest(header.data(), data, payload.size());
  EXPECT_EQ(header, first);
  // One byte less of payload has to change the digest, which shows that size is taken into
  // account.
  SetContentDigest(header.data(), data, payload.size() - 1);
  EXPECT_NE(header, first);
}

}  // namespace
}  // namespace upgradeFile
}  // namespace vemo
