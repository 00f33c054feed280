// Inner header record on raw bytes. Bytes after the first 128 are offered to
// ValidateMD5Hash as a computed digest of their own length, so short, exact
// and long digest buffers are all compared against the stored digest.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/InnerFileInformation.h"

namespace layout = vemo::upgradeFile::layout;
using vemo::upgradeFile::InnerFileInformation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::uint32_t length = static_cast<std::uint32_t>(
      size < std::numeric_limits<std::uint32_t>::max()
          ? size
          : std::numeric_limits<std::uint32_t>::max());
  InnerFileInformation info;
  const bool accepted = info.ParseHeader(data, length);

  const bool identified =
      length >= layout::kHeaderSize &&
      std::memcmp(data + layout::kInnerMagicOffset, layout::kInnerMagic,
                  layout::kInnerMagicSize) == 0;
  FUZZ_CHECK(accepted == identified);
  FUZZ_CHECK(accepted || !info.errorMessage.empty());
  if (!accepted) {
    const InnerFileInformation fresh;
    FUZZ_CHECK(info.fileSize == 0 && info.number32a == 0);
    FUZZ_CHECK(info.number32b == 0 && info.text32.empty());
    FUZZ_CHECK(info.contentDigest == fresh.contentDigest);
    return 0;
  }
  FUZZ_CHECK(info.errorMessage.empty());
  FUZZ_CHECK(info.number32a ==
             layout::ReadBE32(data + layout::kInnerNumber32aOffset));
  FUZZ_CHECK(info.number32b ==
             layout::ReadBE32(data + layout::kInnerNumber32bOffset));
  FUZZ_CHECK(info.FileSize() ==
             layout::ReadBE32(data + layout::kInnerFileSizeOffset));
  FUZZ_CHECK(info.text32.size() == layout::kInnerText32Size);
  FUZZ_CHECK(std::memcmp(info.text32.data(), data + layout::kInnerText32Offset,
                         layout::kInnerText32Size) == 0);
  FUZZ_CHECK(std::memcmp(info.contentDigest.data(),
                         data + layout::kContentDigestOffset,
                         layout::kDigestSize) == 0);

  // The candidate digest is copied to a buffer of exactly its length so that
  // ASan catches a comparison that reads past it.
  const std::vector<unsigned char> candidate(data + layout::kHeaderSize,
                                             data + size);
  const bool matches = info.ValidateMD5Hash(
      candidate.data(), static_cast<std::uint32_t>(candidate.size()));
  FUZZ_CHECK(matches ==
             (candidate.size() >= layout::kDigestSize &&
              std::memcmp(candidate.data(), data + layout::kContentDigestOffset,
                          layout::kDigestSize) == 0));
  return 0;
}
