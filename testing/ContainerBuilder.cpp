#include "testing/ContainerBuilder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "upgradeFile/ContainerLayout.h"

namespace vemo {
namespace test {

using upgradeFile::ContainerFields;
using upgradeFile::EncodeContainerHeader;
using upgradeFile::EncodeInnerHeader;
using upgradeFile::SetContainerHeaderDigest;
using upgradeFile::SetContentDigest;
namespace layout = upgradeFile::layout;

ContainerBuilder::ContainerBuilder(ContainerFields fields)
    : fields_(std::move(fields)) {}

ContainerBuilder::ContainerBuilder(const std::vector<std::string>& payloads) {
  for (const std::string& payload : payloads) Add(payload);
}

ContainerBuilder& ContainerBuilder::Add(InnerFileSpec file) {
  files_.push_back(std::move(file));
  return *this;
}

ContainerBuilder& ContainerBuilder::Add(std::string payload) {
  InnerFileSpec file;
  file.payload = std::move(payload);
  return Add(std::move(file));
}

ContainerBytes ContainerBuilder::Build() const {
  // The buffer gets its full size at once, so the pointers taken into it below stay valid. With
  // header size H and payloads of 3 and 5 bytes it holds 3H + 8 bytes, total is 8, and the inner
  // headers start at H and 2H + 3.
  ContainerBytes out(InnerHeaderOffset(files_.size()), 0);
  std::uint32_t total = 0;
  for (const InnerFileSpec& file : files_) {
    total += static_cast<std::uint32_t>(file.payload.size());
  }
  EncodeContainerHeader(fields_, total, out.data());

  // A running offset: asking InnerHeaderOffset for each file would walk the
  // earlier ones again every time.
  std::size_t offset = layout::kHeaderSize;
  for (const InnerFileSpec& file : files_) {
    unsigned char* inner = out.data() + offset;
    unsigned char* payload = inner + layout::kHeaderSize;
    EncodeInnerHeader(file, static_cast<std::uint32_t>(file.payload.size()),
                      inner);
    // The payload has to be in place before its digest is taken.
    std::memcpy(payload, file.payload.data(), file.payload.size());
    SetContentDigest(inner, payload, file.payload.size());
    offset += layout::kHeaderSize + file.payload.size();
  }
  return out;
}

std::size_t ContainerBuilder::InnerHeaderOffset(std::size_t index) const {
  std::size_t offset = layout::kHeaderSize;
  // An index above the number of files would read past the end of files_.
  for (std::size_t i = 0; i < index; ++i) {
    offset += layout::kHeaderSize + files_[i].payload.size();
  }
  return offset;
}

// The complement differs from every byte value, so the byte is sure to change: 0x0F becomes 0xF0.
// offset must lie inside bytes.
void FlipByte(ContainerBytes* bytes, std::size_t offset) {
  (*bytes)[offset] = static_cast<unsigned char>(~(*bytes)[offset]);
}

void CutTo(ContainerBytes* bytes, std::size_t length) {
  if (length < bytes->size()) bytes->resize(length);
}

void SetContainerFileSize(ContainerBytes* bytes, std::uint32_t fileSize) {
  // Written before sealing, because the digest covers this field.
  layout::WriteBE32(bytes->data() + layout::kFileSizeOffset, fileSize);
  SealContainerHeader(bytes);
}

void SealContainerHeader(ContainerBytes* bytes) {
  SetContainerHeaderDigest(bytes->data());
}

bool WriteBytes(const std::string& path, const ContainerBytes& bytes,
                std::string* error) {
  base::ScopedFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    *error = base::SysError("Couldn't create " + path);
    return false;
  }
  if (!base::WriteAll(fd.get(), bytes.data(), bytes.size())) {
    *error = base::SysError("Couldn't write " + path);
    return false;
  }
  // Closed by hand so that a failing close is reported; release() first, or the destructor would
  // close the same number again.
  if (close(fd.release()) != 0) {
    *error = base::SysError("Couldn't close " + path);
    return false;
  }
  return true;
}

}  // namespace test
}  // namespace vemo
