#include "fuzz/DigestFixup.h"

#include <cstdint>
#include <cstring>

#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/HeaderEncoding.h"

namespace vemo {
namespace fuzz {

namespace layout = upgradeFile::layout;

void FixContainerHeaderDigest(unsigned char* data, std::size_t size) {
  if (size < layout::kHeaderSize) return;
  upgradeFile::SetContainerHeaderDigest(data);
}

void FixContainerDigests(unsigned char* data, std::size_t size, bool fixTotal) {
  if (size < layout::kHeaderSize) return;
  // 64-bit arithmetic here so that a huge fileSize cannot wrap the walk; the
  // reader's own 32-bit arithmetic is what is under test, not this.
  std::uint64_t total = 0;
  std::size_t pos = layout::kHeaderSize;
  while (size - pos >= layout::kHeaderSize) {
    unsigned char* inner = data + pos;
    if (std::memcmp(inner + layout::kInnerMagicOffset, layout::kInnerMagic,
                    layout::kInnerMagicSize) != 0) {
      break;
    }
    const std::uint32_t payloadSize =
        layout::ReadBE32(inner + layout::kInnerFileSizeOffset);
    if (payloadSize > size - pos - layout::kHeaderSize) break;
    // The payload is digested in one piece here; the reader feeds it in
    // chunks, and the two must agree for any chunking.
    upgradeFile::SetContentDigest(inner, inner + layout::kHeaderSize,
                                  payloadSize);
    total += payloadSize;
    pos += layout::kHeaderSize + payloadSize;
  }
  if (fixTotal && total <= UINT32_MAX) {
    layout::WriteBE32(data + layout::kFileSizeOffset,
                      static_cast<std::uint32_t>(total));
  }
  FixContainerHeaderDigest(data, size);
}

}  // namespace fuzz
}  // namespace vemo
