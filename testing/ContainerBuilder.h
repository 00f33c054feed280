// Builds upgrade containers in memory for tests, fuzz seeds and benchmarks.
//
// Build() returns a valid container: the container header's fileSize is the
// sum of the payloads and every digest is filled in. Texts longer than their
// field are cut to its width, shorter ones padded with NUL bytes. The free
// functions below damage a built container in the ways tests need; they
// leave every byte they do not name untouched.
#ifndef VEMO_TESTING_CONTAINERBUILDER_H_
#define VEMO_TESTING_CONTAINERBUILDER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "upgradeFile/HeaderEncoding.h"

namespace vemo {
namespace test {

using ContainerBytes = std::vector<unsigned char>;

// One inner file: the carried fields of its header and its payload.
struct InnerFileSpec : upgradeFile::InnerFields {
  std::string payload;
};

class ContainerBuilder {
 public:
  explicit ContainerBuilder(upgradeFile::ContainerFields fields = {});
  explicit ContainerBuilder(const std::vector<std::string>& payloads);

  ContainerBuilder& Add(InnerFileSpec file);
  ContainerBuilder& Add(std::string payload);

  ContainerBytes Build() const;

  // Offset of inner header index in Build()'s result; index may equal the
  // number of inner files (the end of the container).
  std::size_t InnerHeaderOffset(std::size_t index) const;

 private:
  upgradeFile::ContainerFields fields_;
  std::vector<InnerFileSpec> files_;
};

// Inverts every bit of the byte at offset.
void FlipByte(ContainerBytes* bytes, std::size_t offset);

// Shortens bytes to length (no-op when already shorter).
void CutTo(ContainerBytes* bytes, std::size_t length);

// Sets the container header's fileSize and seals the header again, so only
// the payload total is wrong.
void SetContainerFileSize(ContainerBytes* bytes, std::uint32_t fileSize);

// Recomputes the container header digest over its current bytes 0..111.
void SealContainerHeader(ContainerBytes* bytes);

// Writes bytes to path (created or truncated, mode 0644). On failure returns
// false with a text in *error.
bool WriteBytes(const std::string& path, const ContainerBytes& bytes,
                std::string* error);

}  // namespace test
}  // namespace vemo

#endif  // VEMO_TESTING_CONTAINERBUILDER_H_
