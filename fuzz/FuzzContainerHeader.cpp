// Container header record on raw bytes.
//
// Half of the mutated inputs get their header digest recomputed, so both the
// digest rejection and the accepted path see arbitrary field values.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "fuzz/DigestFixup.h"
#include "fuzz/FuzzCheck.h"
#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/Md5.h"
#include "upgradeFile/UpgradeFileInformation.h"

namespace layout = vemo::upgradeFile::layout;
using vemo::upgradeFile::UpgradeFileInformation;

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size,
                                        std::size_t maxSize);

// libFuzzer calls this in place of its own mutation step. LLVMFuzzerMutate is that step: it
// changes data in place and returns the new size, at most maxSize.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data,
                                               std::size_t size,
                                               std::size_t maxSize,
                                               unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, maxSize);
  // The digest has to be set after the mutation and with the new size, since a later change to the
  // digested prefix would make it stale again. An odd seed takes this path; the identity bytes
  // play no part in it, so a broken identity can also arrive with a matching digest.
  if (seed & 1) vemo::fuzz::FixContainerHeaderDigest(data, size);
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // ParseHeader takes a 32-bit length. A bare cast would wrap, turning a size of 4294967301 into
  // 5, so larger sizes are held at 4294967295.
  const std::uint32_t length = static_cast<std::uint32_t>(
      size < std::numeric_limits<std::uint32_t>::max()
          ? size
          : std::numeric_limits<std::uint32_t>::max());
  UpgradeFileInformation info;
  const bool accepted = info.ParseHeader(data, length);

  // The length is tested first, so memcmp never reads past the end of a short or empty input.
  const bool identified =
      length >= layout::kHeaderSize &&
      std::memcmp(data + layout::kContainerMagicOffset, layout::kContainerMagic,
                  layout::kContainerMagicSize) == 0;
  FUZZ_CHECK(info.HeaderSize() == layout::kHeaderSize);
  // The return value, headerParsed and the error text must tell the same story: a message is
  // present exactly when the header was refused.
  FUZZ_CHECK(accepted == info.headerParsed);
  FUZZ_CHECK(accepted || !info.errorMessage.empty());
  FUZZ_CHECK(!accepted || info.errorMessage.empty());
  if (!identified) {
    // Rejected before anything was stored.
    const UpgradeFileInformation fresh;
    FUZZ_CHECK(!accepted);
    FUZZ_CHECK(info.fileSize == 0 && info.word16 == 0);
    FUZZ_CHECK(info.number32a == 0 && info.number32b == 0);
    FUZZ_CHECK(info.text32.empty() && info.text16.empty());
    FUZZ_CHECK(info.text8a.empty() && info.text8b.empty());
    FUZZ_CHECK(info.text8c.empty());
    // Compared with a newly made record, so the check holds whatever initial value the digest has.
    FUZZ_CHECK(info.headerDigest == fresh.headerDigest);
    return 0;
  }
  // The digest is worked out here from the raw input. A whole header is known to be present by
  // now, because a shorter input has already returned.
  unsigned char digest[layout::kDigestSize];
  vemo::upgradeFile::Md5State state;
  md5_init(&state);
  md5_append(&state, data, static_cast<int>(layout::kDigestedPrefix));
  md5_finish(&state, digest);
  // Equality tests both directions: a matching digest must be accepted and a differing one
  // refused.
  FUZZ_CHECK(accepted ==
             (std::memcmp(digest, data + layout::kHeaderDigestOffset,
                          layout::kDigestSize) == 0));

  // Identified: the fields are stored whether or not the digest matched.
  FUZZ_CHECK(info.text32.size() == layout::kText32Size);
  // The strings keep the full width of their fields, so a short text does not shorten them.
  FUZZ_CHECK(info.text16.size() == layout::kText16Size);
  FUZZ_CHECK(info.text8a.size() == layout::kText8Size);
  FUZZ_CHECK(info.text8b.size() == layout::kText8Size);
  FUZZ_CHECK(info.text8c.size() == layout::kText8Size);
  FUZZ_CHECK(std::memcmp(info.text32.data(), data + layout::kText32Offset,
                         layout::kText32Size) == 0);
  FUZZ_CHECK(info.word16 == layout::ReadBE16(data + layout::kWord16Offset));
  FUZZ_CHECK(info.number32a ==
             layout::ReadBE32(data + layout::kNumber32aOffset));
  FUZZ_CHECK(info.number32b ==
             layout::ReadBE32(data + layout::kNumber32bOffset));
  // Read through the accessor here, while the unidentified case above reads the member directly.
  FUZZ_CHECK(info.FileSize() ==
             layout::ReadBE32(data + layout::kFileSizeOffset));
  // This is the digest as it stands in the input, not the computed one, so it must hold even when
  // the two differ.
  FUZZ_CHECK(std::memcmp(info.headerDigest.data(),
                         data + layout::kHeaderDigestOffset,
                         layout::kDigestSize) == 0);
  return 0;
}
