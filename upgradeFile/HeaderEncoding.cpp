/*
 * Builds the 128-byte headers of a container in a buffer the caller provides, which must have room
 * for all of them. A container header is complete after one call, its digest included. An inner
 * header takes two: EncodeInnerHeader fills the fields, then SetContentDigest adds the digest,
 * which also needs the payload.
 */
#include "upgradeFile/HeaderEncoding.h"

#include <algorithm>
#include <cstring>

#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/Md5.h"

namespace vemo {
namespace upgradeFile {

namespace {

// The header is cleared before any field is put, so the rest of a short
// text's field is already NUL.
void PutText(unsigned char* field, std::size_t width, const std::string& text) {
  // Longer text is cut without a closing NUL: nine characters in an 8-byte field keep the first
  // eight.
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

// md5_append takes an int count; feed in steps that always fit one.
void Append(Md5State* state, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    // 1 << 30 fits a 32-bit int; 3 GiB go in as three steps, and MD5 gives the same result however
    // its input is split.
    const std::size_t n = std::min<std::size_t>(size, std::size_t{1} << 30);
    md5_append(state, data, static_cast<int>(n));
    data += n;
    size -= n;
  }
}

}  // namespace

void EncodeContainerHeader(const ContainerFields& fields,
                           std::uint32_t totalPayload, unsigned char* header) {
  using namespace layout;
  std::memset(header, 0, kHeaderSize);
  std::memcpy(header + kContainerMagicOffset, kContainerMagic,
              kContainerMagicSize);
  WriteBE16(header + kWord16Offset, fields.word16);
  PutText(header + kText32Offset, kText32Size, fields.text32);
  PutText(header + kText16Offset, kText16Size, fields.text16);
  PutText(header + kText8aOffset, kText8Size, fields.text8a);
  WriteBE32(header + kNumber32aOffset, fields.number32a);
  PutText(header + kText8bOffset, kText8Size, fields.text8b);
  PutText(header + kText8cOffset, kText8Size, fields.text8c);
  WriteBE32(header + kNumber32bOffset, fields.number32b);
  WriteBE32(header + kFileSizeOffset, totalPayload);
  // Has to come last: the digest covers the fields above, so a later change to one would make it
  // stale.
  SetContainerHeaderDigest(header);
}

// Leaves the 16 digest bytes at offset 112 zero until SetContentDigest is called.
void EncodeInnerHeader(const InnerFields& fields, std::uint32_t payloadSize,
                       unsigned char* header) {
  using namespace layout;
  std::memset(header, 0, kHeaderSize);
  std::memcpy(header + kInnerMagicOffset, kInnerMagic, kInnerMagicSize);
  WriteBE32(header + kInnerNumber32aOffset, fields.number32a);
  WriteBE32(header + kInnerNumber32bOffset, fields.number32b);
  WriteBE32(header + kInnerFileSizeOffset, payloadSize);
  PutText(header + kInnerText32Offset, kInnerText32Size, fields.text32);
}

void SetContainerHeaderDigest(unsigned char* header) {
  Md5State state;
  md5_init(&state);
  Append(&state, header, layout::kDigestedPrefix);
  // Written right behind the bytes it covers, so it never digests itself, and 112 + 16 ends
  // exactly at the header's 128.
  md5_finish(&state, header + layout::kHeaderDigestOffset);
}

void SetContentDigest(unsigned char* header, const unsigned char* payload,
                      std::size_t size) {
  Md5State state;
  md5_init(&state);
  // Header first, then payload, the order the format defines; the fields must be final by now, the
  // payload size among them.
  Append(&state, header, layout::kDigestedPrefix);
  Append(&state, payload, size);
  md5_finish(&state, header + layout::kContentDigestOffset);
}

}  // namespace upgradeFile
}  // namespace vemo
