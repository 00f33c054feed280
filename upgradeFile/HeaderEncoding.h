// Encodes container headers and inner headers, for the host programs that
// make containers: the tests' container builder, the container writer and
// the fuzz seeds. The device program only reads headers and does not link
// this.
//
// Every function writes exactly the 128 bytes of the header it is given and
// nothing else. Texts longer than their field are cut to its width, shorter
// ones are padded with NUL bytes, and the reserved bytes are NUL.
#ifndef VEMO_UPGRADEFILE_HEADERENCODING_H_
#define VEMO_UPGRADEFILE_HEADERENCODING_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vemo {
namespace upgradeFile {

// Carried fields of the container header.
struct ContainerFields {
  std::uint16_t word16 = 0;
  std::string text32;
  std::string text16;
  std::string text8a;
  std::uint32_t number32a = 0;
  std::string text8b;
  std::string text8c;
  std::uint32_t number32b = 0;
};

// Carried fields of an inner header.
struct InnerFields {
  std::uint32_t number32a = 0;
  std::uint32_t number32b = 0;
  std::string text32;
};

// Writes the container header for `fields` and a payload total of
// `totalPayload` bytes, its digest included.
void EncodeContainerHeader(const ContainerFields& fields,
                           std::uint32_t totalPayload, unsigned char* header);

// Writes the inner header for `fields` and a payload of `payloadSize` bytes.
// The content digest covers the payload as well, so it is left NUL; fill it
// with SetContentDigest once the payload is at hand.
void EncodeInnerHeader(const InnerFields& fields, std::uint32_t payloadSize,
                       unsigned char* header);

// Sets the container header's digest to the MD5 of its digested prefix,
// whatever the other bytes hold.
void SetContainerHeaderDigest(unsigned char* header);

// Sets the inner header's content digest to the MD5 of its digested prefix
// followed by payload[0..size).
void SetContentDigest(unsigned char* header, const unsigned char* payload,
                      std::size_t size);

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_HEADERENCODING_H_
