// Byte layout of an upgrade container. The reader, the host writer, the tests
// and the fuzzers all take offsets and sizes from here and nowhere else.
//
// A container is a 128-byte container header followed by one or more inner
// files, each a 128-byte inner header and `fileSize` payload bytes, back to
// back. Multi-byte numbers are big-endian.
#ifndef VEMO_UPGRADEFILE_CONTAINERLAYOUT_H_
#define VEMO_UPGRADEFILE_CONTAINERLAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vemo {
namespace upgradeFile {
namespace layout {

constexpr std::uint32_t kHeaderSize = 128;  // container and inner headers alike
constexpr std::uint32_t kDigestSize = 16;
constexpr std::uint32_t kChunkSize = 1024;      // payload read/copy chunk
constexpr std::uint32_t kDigestedPrefix = 112;  // bytes 0..111 are digested
// A signed container's trailer, right after its last inner file; its fields
// are in SignatureTrailer.h.
constexpr std::uint32_t kTrailerSize = 128;

// Container header.
constexpr unsigned char kContainerMagic[6] = {0x55, 0xDE, 0xAD,
                                              0xBE, 0xEF, 0x55};
constexpr std::size_t kContainerMagicOffset = 0;
constexpr std::size_t kContainerMagicSize = 6;
constexpr std::size_t kWord16Offset = 6;  // 2 bytes
constexpr std::size_t kText32Offset = 8;  // 32 bytes
constexpr std::size_t kText32Size = 32;
constexpr std::size_t kText16Offset = 40;  // 16 bytes
constexpr std::size_t kText16Size = 16;
constexpr std::size_t kText8aOffset = 56;  // 8 bytes
constexpr std::size_t kText8Size = 8;
constexpr std::size_t kNumber32aOffset = 64;  // 4 bytes
constexpr std::size_t kText8bOffset = 68;     // 8 bytes
constexpr std::size_t kText8cOffset = 76;     // 8 bytes
constexpr std::size_t kNumber32bOffset = 84;  // 4 bytes
constexpr std::size_t kFileSizeOffset = 88;   // 4 bytes: sum of payloads
constexpr std::size_t kReservedOffset = 92;   // 20 bytes, digested only
constexpr std::size_t kReservedSize = 20;
constexpr std::size_t kHeaderDigestOffset = 112;  // MD5 of bytes 0..111

// Inner header.
constexpr unsigned char kInnerMagic[4] = {0xF1, 0xE2, 0xD3, 0xC4};
constexpr std::size_t kInnerMagicOffset = 0;
constexpr std::size_t kInnerMagicSize = 4;
constexpr std::size_t kInnerNumber32aOffset = 4;
constexpr std::size_t kInnerNumber32bOffset = 8;
constexpr std::size_t kInnerFileSizeOffset = 12;  // payload bytes that follow
constexpr std::size_t kInnerText32Offset = 16;    // 32 bytes
constexpr std::size_t kInnerText32Size = 32;
constexpr std::size_t kInnerReservedOffset = 48;  // 64 bytes, digested only
constexpr std::size_t kInnerReservedSize = 64;
// MD5 of bytes 0..111 of the inner header followed by the whole payload.
constexpr std::size_t kContentDigestOffset = 112;

inline std::uint32_t ReadBE32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline std::uint16_t ReadBE16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// A text field is exactly its width, every byte kept, NULs included: the
// fields are carried, not interpreted, so nothing may be lost on the way to a
// tool that shows them.
inline std::string ReadText(const unsigned char* p, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(p), size);
}

inline void WriteBE32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

inline void WriteBE16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

}  // namespace layout
}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_CONTAINERLAYOUT_H_
